// The daemon's client limit counts clients, not connections: a run opens
// several sessions (listing, batches, file data, copy helpers), and a
// daemon with max_clients=1 serves one whole run. A second user beyond the
// limit is told the server is full; zidi waits for room within
// param=reconnect_s and goes on once the first run is over, or gives up
// after it with a line that says the server stayed full (exit status 8).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;

class Clients : public ::testing::Test {
 protected:
  Clients() {
    std::ofstream(users) << "[alice]\npasswd=secret\n[bob]\npasswd=hunter2\n";
    chmod(users.c_str(), 0600);
  }

  TempDir top;
  std::string users = top.file("users.ini");
  fs::path srv_root = fs::path(top.file("srv"));
  fs::path src = fs::path(top.path()) / "src";

  // A tree of big files (travelling over the copy helpers' own
  // connections) and small ones (in batches).
  void make_source() {
    fs::create_directories(src / "small");
    for (int i = 0; i < 4; ++i) write_file(src / ("big" + std::to_string(i)), pattern(6u << 20, static_cast<unsigned>(i)));
    for (int i = 0; i < 30; ++i) write_file(src / "small" / ("s" + std::to_string(i)), pattern(1000 + static_cast<size_t>(i), 100 + static_cast<unsigned>(i)));
  }

  static std::string url(const Server& s, const char* user, const char* pass, const std::string& path) {
    return std::string("qvp://") + user + ":" + pass + "@127.0.0.1:" + std::to_string(s.port()) + path;
  }
};

TEST_F(Clients, OneClientLimitServesAWholeRun) {
  make_source();
  Server srv(srv_root.string(), users, 0, {"max_clients=1"});
  const Result r = zidi({"mode=sync", "if=" + src.string(), "of=" + srv.url("/a")}, 60000);
  EXPECT_EQ(r.status, 0) << r.err;
  expect_identical(src, srv_root / "a");
}

TEST_F(Clients, ASecondUserWaitsForRoom) {
  make_source();
  Server srv(srv_root.string(), users, 0, {"max_clients=1"});
  // Alice's run holds the daemon for about a second.
  Child alice(default_zidi().bin(), {"mode=sync", "param=max_rate=24M", "if=" + src.string(), "of=" + srv.url("/a")});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  const Result bob = zidi({"mode=sync", "param=reconnect_s=30", "if=" + src.string(),
                           "of=" + url(srv, "bob", "hunter2", "/b")},
                          60000);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  Result& a = alice.finish(60000);
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(bob.status, 0) << bob.err;
  EXPECT_GE(waited, 300) << "bob was served beside alice";
  expect_identical(src, srv_root / "a");
  expect_identical(src, srv_root / "b");
}

TEST_F(Clients, AFullDaemonIsGivenUpOnAfterReconnectTime) {
  make_source();
  Server srv(srv_root.string(), users, 0, {"max_clients=1"});
  Child alice(default_zidi().bin(), {"mode=sync", "param=max_rate=8M", "if=" + src.string(), "of=" + srv.url("/a")});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Result bob =
      zidi({"mode=sync", "param=reconnect_s=1", "if=" + src.string(), "of=" + url(srv, "bob", "hunter2", "/b")});
  EXPECT_EQ(bob.status, 8) << bob.err;
  const std::string at = "error: 127.0.0.1:" + std::to_string(srv.port()) + ": server full: 1 clients already";
  EXPECT_NE(bob.err.find(at), std::string::npos) << bob.err;
  EXPECT_NE(bob.err.find("still full after 1 s"), std::string::npos) << bob.err;
  Result& a = alice.finish(60000);
  EXPECT_EQ(a.status, 0) << a.err;
  expect_identical(src, srv_root / "a");
}

}  // namespace
