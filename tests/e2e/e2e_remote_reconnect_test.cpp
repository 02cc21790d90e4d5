// A daemon that goes away in the middle of a run: killed and started again
// on the same port, the run completes or fails cleanly and the next sync
// makes the tree identical; killed for good, the run ends with a time-out
// (exit status 8); stopped while zidi waits for its data, Ctrl-C ends zidi
// within a second (exit status 7). In every case nothing half written
// looks current: a destination file with the source's size and a time
// within 3 seconds of the source's holds the source's content.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 4;
constexpr size_t kFileSize = 32u << 20;
// Slow enough that a run is surely in the middle of a file when the test
// acts, fast enough that the whole test stays within a few seconds.
constexpr const char* kRate = "param=max_rate=40M";

class Reconnect : public ::testing::Test {
 protected:
  TempDir top;
  fs::path srv_root = fs::path(top.file("srv"));
  Server srv{srv_root.string(), top.file("users.ini"), free_port()};
  fs::path rdoc = srv_root / "doc";
  fs::path src = fs::path(top.path()) / "src";

  static std::string name(int i) { return "f" + std::to_string(i); }

  // Big files in `dir` (seed picks the version) with distinct times, and a
  // few small ones.
  static void make_source(const fs::path& dir, unsigned seed, long long t) {
    fs::create_directories(dir / "small");
    for (int i = 0; i < kFiles; ++i) {
      write_file(dir / name(i), pattern(kFileSize, seed + static_cast<unsigned>(i)));
      set_mtime(dir / name(i), t + i * 60);
    }
    for (int i = 0; i < 20; ++i) {
      write_file(dir / "small" / name(i), pattern(3000, seed + 100 + static_cast<unsigned>(i)));
      set_mtime(dir / "small" / name(i), t + 1000 + i);
    }
  }

  // Waits until the destination directory `dir` holds an entry the source
  // `from` lacks (a temporary of a file being written) while `run` still
  // runs: true when seen.
  static bool transfer_seen(const Child& run, const fs::path& from, const fs::path& dir, int ms) {
    std::set<std::string> names;
    for (int i = 0; i < kFiles; ++i) names.insert(name(i));
    names.insert("small");
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(run.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
        return false;  // ended before
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) {
        if (names.count(it->path().filename().string()) == 0 && !fs::exists(from / it->path().filename())) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Every destination file that looks current holds the source's content.
  static void expect_nothing_half_written(const fs::path& from, const fs::path& to) {
    for (const auto& e : fs::recursive_directory_iterator(from)) {
      if (!e.is_regular_file()) continue;
      const fs::path rel = fs::relative(e.path(), from);
      struct stat s {}, d {};
      if (lstat((to / rel).c_str(), &d) != 0) continue;
      ASSERT_EQ(lstat(e.path().c_str(), &s), 0);
      if (s.st_size == d.st_size && std::abs(s.st_mtime - d.st_mtime) < 3) {
        EXPECT_TRUE(read_file(e.path()) == read_file(to / rel)) << rel << " looks current but differs";
      }
    }
  }

  // The destination holds an older version of every big file, so that a
  // half-written one could pass for either.
  void old_versions_on_server() {
    make_source(rdoc, 50, 1500000000);
    make_source(src, 10, 1600000000);
  }
};

TEST_F(Reconnect, DaemonKilledAndRestartedMidSync) {
  old_versions_on_server();
  Child run(default_zidi().bin(), {"mode=sync", kRate, "if=" + src.string(), "of=" + srv.url("/doc")});
  ASSERT_TRUE(transfer_seen(run, src, rdoc, 15000)) << "no file transfer was seen: " << run.finish().err;
  srv.kill_now();
  srv.restart();
  Result& r = run.finish(60000);
  EXPECT_NE(r.status, -1) << "zidi did not end by itself";
  RecordProperty("status_of_interrupted_run", r.status);
  if (r.status != 0) {  // a clean failure says why in its closing line
    EXPECT_TRUE(r.err.find("error: ") != std::string::npos || r.err.find("warning: ") != std::string::npos)
        << r.err;
  }
  expect_nothing_half_written(src, rdoc);

  Result again = zidi({"mode=sync", "if=" + src.string(), "of=" + srv.url("/doc")}, 60000);
  EXPECT_EQ(again.status, 0) << again.err;
  expect_identical(src, rdoc);
}

TEST_F(Reconnect, DaemonThatStaysAwayEndsWithTimeOut) {
  old_versions_on_server();
  Child run(default_zidi().bin(), {"mode=sync", kRate, "if=" + src.string(), "of=" + srv.url("/doc")});
  ASSERT_TRUE(transfer_seen(run, src, rdoc, 15000)) << "no file transfer was seen: " << run.finish().err;
  srv.kill_now();
  Result& r = run.finish(60000);
  EXPECT_EQ(r.status, 8) << r.err;
  // The closing line says what happened and to which daemon, not "Timeout.".
  const std::string at = "127.0.0.1:" + std::to_string(srv.port());
  EXPECT_NE(r.err.find("error: connection lost to " + at + ", reconnect failed: connection refused"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Timeout."), std::string::npos) << r.err;
  expect_nothing_half_written(src, rdoc);

  srv.restart();
  Result again = zidi({"mode=sync", "if=" + src.string(), "of=" + srv.url("/doc")}, 60000);
  EXPECT_EQ(again.status, 0) << again.err;
  expect_identical(src, rdoc);
}

TEST_F(Reconnect, CtrlCDuringABlockedRemoteReadEndsWithinASecond) {
  make_source(rdoc, 10, 1600000000);
  const fs::path dst = fs::path(top.path()) / "dst";
  fs::create_directories(dst);
  Child run(default_zidi().bin(), {"mode=cp", kRate, "if=" + srv.url("/doc"), "of=" + dst.string()});
  ASSERT_TRUE(transfer_seen(run, rdoc, dst, 15000)) << "no file transfer was seen: " << run.finish().err;
  srv.signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // zidi now waits for the daemon
  const auto start = Clock::now();
  run.signal(SIGINT);
  Result& r = run.finish(10000);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  srv.signal(SIGCONT);
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_LE(ms, 1000) << "zidi took " << ms << " ms to stop";
  EXPECT_NE(r.err.find("error: cancelled by the user"), std::string::npos) << r.err;
  expect_nothing_half_written(rdoc, dst);
}

}  // namespace
