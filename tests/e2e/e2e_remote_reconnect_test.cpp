// A connection that goes away in the middle of a run. Cut by a relay for a
// moment, or with the daemon killed and started again on the same port,
// the run reconnects and ends with status 0 and an identical tree: blocks,
// batches and listings that were in flight are done again, never counted
// as done. Away for longer than param=reconnect_s, the run ends with a
// time-out (exit status 8) that says what happened. Stopped while zidi
// waits for its data, Ctrl-C ends zidi within a second (exit status 7). In
// every case nothing half written looks current: a destination file with
// the source's size and a time within 3 seconds of the source's holds the
// source's content.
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

#include "e2e/delay_relay.h"
#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 4;
constexpr size_t kFileSize = 32u << 20;
// Slow enough that a run is surely in the middle of a file when the test
// acts, fast enough that the whole test stays within a few seconds.
constexpr const char* kRate = "max_rate=40M";
// A tree of small files only: its files travel in batches.
constexpr int kDirs = 120;
constexpr int kSmallPerDir = 25;
constexpr const char* kSmallRate = "max_rate=6M";

std::string params(const std::string& rate, int reconnect_s) {
  return "param=" + rate + "&reconnect_s=" + std::to_string(reconnect_s);
}

bool running(const Child& run) {
  siginfo_t info{};
  return !(waitid(P_PID, static_cast<id_t>(run.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0);
}

class Reconnect : public ::testing::Test {
 protected:
  TempDir top;
  fs::path srv_root = fs::path(top.file("srv"));
  Server srv{srv_root.string(), top.file("users.ini"), free_port()};
  fs::path rdoc = srv_root / "doc";
  fs::path src = fs::path(top.path()) / "src";
  fs::path dst = fs::path(top.path()) / "dst";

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

  // Many directories of small files, in batches of their own.
  static void make_small_source(const fs::path& dir) {
    for (int d = 0; d < kDirs; ++d) {
      const fs::path sub = dir / ("d" + std::to_string(d));
      fs::create_directories(sub / "inner");
      for (int i = 0; i < kSmallPerDir; ++i) {
        const unsigned seed = static_cast<unsigned>(d * 100 + i);
        write_file(sub / name(i), pattern(2000 + seed % 4000, seed));
      }
      write_file(sub / "inner" / "x", pattern(100, static_cast<unsigned>(d)));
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
      if (!running(run)) return false;  // ended before
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) {
        if (names.count(it->path().filename().string()) == 0 && !fs::exists(from / it->path().filename())) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Waits until `count` directories of the small tree exist below `dir`
  // while `run` still runs: true when seen.
  static bool dirs_seen(const Child& run, const fs::path& dir, int count, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end && running(run)) {
      int n = 0;
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) n += 1;
      if (n >= count) return true;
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

  // "error: connection to 127.0.0.1:PORT lost; reconnect failed after 1 s:
  // connection refused", in place of a bare "Timeout.".
  static void expect_gave_up(const Result& r, int port) {
    EXPECT_EQ(r.status, 8) << r.err;
    const std::string line = "error: connection to 127.0.0.1:" + std::to_string(port) +
                             " lost; reconnect failed after 1 s: connection refused";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Timeout."), std::string::npos) << r.err;
  }
};

TEST_F(Reconnect, DaemonKilledAndRestartedMidSyncCompletes) {
  old_versions_on_server();
  Child run(default_zidi().bin(),
            {"mode=sync", params(kRate, 30), "flag=hardlinks,xattr", "if=" + src.string(), "of=" + srv.url("/doc")});
  ASSERT_TRUE(transfer_seen(run, src, rdoc, 15000)) << "no file transfer was seen: " << run.finish().err;
  srv.kill_now();
  srv.restart();
  Result& r = run.finish(60000);
  EXPECT_EQ(r.status, 0) << r.err;
  // The temporary the killed daemon was writing is no entry of the tree
  // (its listings leave it out) and is the daemon's to clear away.
  struct stat before {};
  ASSERT_EQ(lstat(rdoc.c_str(), &before), 0);
  for (const auto& e : fs::directory_iterator(rdoc)) {
    if (e.path().filename().string().starts_with(".zidi-")) fs::remove(e.path());
  }
  set_mtime(rdoc, before.st_mtime);
  expect_identical(src, rdoc);
}

TEST_F(Reconnect, DaemonThatStaysAwayEndsWithTimeOut) {
  old_versions_on_server();
  Child run(default_zidi().bin(), {"mode=sync", params(kRate, 1), "if=" + src.string(), "of=" + srv.url("/doc")});
  ASSERT_TRUE(transfer_seen(run, src, rdoc, 15000)) << "no file transfer was seen: " << run.finish().err;
  srv.kill_now();
  Result& r = run.finish(30000);
  expect_gave_up(r, srv.port());
  expect_nothing_half_written(src, rdoc);

  srv.restart();
  Result again = zidi({"mode=sync", "if=" + src.string(), "of=" + srv.url("/doc")}, 60000);
  EXPECT_EQ(again.status, 0) << again.err;
  expect_identical(src, rdoc);
}

// A link cut for 1.5 s in the middle of a run, in both directions, over
// big files (blocks in flight, a file started again) and over many small
// ones (batches and listings in flight, asked for again).
struct cut_case {
  const char* label;
  bool push;
  bool small;
};

class ReconnectCut : public Reconnect, public ::testing::WithParamInterface<cut_case> {};

TEST_P(ReconnectCut, ALinkCutForAMomentIsSurvived) {
  const cut_case c = GetParam();
  DelayRelay relay(srv.port(), 0);
  const std::string via = "qvp://alice:secret@127.0.0.1:" + std::to_string(relay.port()) + "/doc";
  const fs::path from = c.push ? src : rdoc;
  const fs::path to = c.push ? rdoc : dst;
  if (c.small) {
    make_small_source(from);
  } else if (c.push) {
    old_versions_on_server();
  } else {
    make_source(rdoc, 10, 1600000000);
  }
  fs::create_directories(to);
  Child run(default_zidi().bin(), {"mode=sync", params(c.small ? kSmallRate : kRate, 30), "flag=hardlinks,xattr",
                                   "if=" + (c.push ? from.string() : via), "of=" + (c.push ? via : to.string())});
  const bool seen = c.small ? dirs_seen(run, to, kDirs / 6, 15000) : transfer_seen(run, from, to, 15000);
  ASSERT_TRUE(seen) << "the run was not seen in the middle of its work: " << run.finish().err;
  relay.cut();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(relay.restore());
  Result& r = run.finish(60000);
  EXPECT_EQ(r.status, 0) << r.err;
  expect_identical(from, to);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconnectCut,
                         ::testing::Values(cut_case{"push_big", true, false}, cut_case{"pull_big", false, false},
                                           cut_case{"push_small", true, true}, cut_case{"pull_small", false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Reconnect, ALinkCutForLongerThanReconnectTimeEndsWithTimeOut) {
  old_versions_on_server();
  DelayRelay relay(srv.port(), 0);
  const std::string via = "qvp://alice:secret@127.0.0.1:" + std::to_string(relay.port()) + "/doc";
  Child run(default_zidi().bin(), {"mode=sync", params(kRate, 1), "if=" + src.string(), "of=" + via});
  ASSERT_TRUE(transfer_seen(run, src, rdoc, 15000)) << "no file transfer was seen: " << run.finish().err;
  const auto cut_at = Clock::now();
  relay.cut();
  Result& r = run.finish(30000);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut_at).count();
  expect_gave_up(r, relay.port());
  EXPECT_GE(ms, 1000) << "gave up before the reconnect time";
  expect_nothing_half_written(src, rdoc);

  Result again = zidi({"mode=sync", "if=" + src.string(), "of=" + srv.url("/doc")}, 60000);
  EXPECT_EQ(again.status, 0) << again.err;
  expect_identical(src, rdoc);
}

TEST_F(Reconnect, CtrlCDuringABlockedRemoteReadEndsWithinASecond) {
  make_source(rdoc, 10, 1600000000);
  fs::create_directories(dst);
  Child run(default_zidi().bin(), {"mode=cp", "param=max_rate=40M", "if=" + srv.url("/doc"), "of=" + dst.string()});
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
