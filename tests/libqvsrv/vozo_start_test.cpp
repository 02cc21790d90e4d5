// The daemon's command line: what it refuses to start with, and what a
// correct start prints.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_dir.h"
#include "e2e/vozo_util.h"

namespace {

using e2e::run_bin;

// Runs the real vozo binary as a child process and judges it from outside, by exit status,
// standard output and standard error. Well-formed command lines the daemon will not serve must end
// with status 2, malformed ones with 1, and help, version and a stop by signal with 0. Refusals go
// through run_bin, which hands back the finished Result, while the signal test holds a live daemon
// in e2e::Vozo until stop.
TEST(VozoStart, RefusesWithoutUsersOrAnonymous) {
  temp_dir root;
  // port=0 lets the system pick a free port, so a daemon that starts against expectation cannot
  // collide with a port in use.
  e2e::Result r = run_bin(VOZO_BIN, {"root=" + root.path(), "port=0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("users=FILE"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("anonymous=1"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("listening"), std::string::npos);
}

TEST(VozoStart, RefusesUsersFileReadableByOthers) {
  temp_dir root, etc;
  // 0640 opens the file to the group alone and 0604 to others alone, so either read bit must be
  // enough for a refusal.
  for (mode_t mode : {0644, 0640, 0604, 0660}) {
    // The trace shows the mode in decimal: 0644 appears as 420.
    SCOPED_TRACE(mode);
    std::string users = etc.write("users.ini", "[alice]\npasswd=secret\n", mode);
    e2e::Result r = run_bin(VOZO_BIN, {"root=" + root.path(), "users=" + users, "port=0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("can be read by group or others"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
  }
}

TEST(VozoStart, RefusesMalformedUsersFileWithoutShowingIt) {
  temp_dir root, etc;
  // Mode 0600 gets past the permission check, so the refusal must come from parsing: the second
  // line lacks its "=".
  std::string users = etc.write("users.ini", "[alice]\npasswd secret\n", 0600);
  e2e::Result r = run_bin(VOZO_BIN, {"root=" + root.path(), "users=" + users, "port=0", "level=verb"}, true);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
}

TEST(VozoStart, RefusesMissingRoot) {
  // anonymous=1 settles who may log in, which leaves the missing directory as the only reason to
  // refuse.
  e2e::Result r = run_bin(VOZO_BIN, {"root=/nonexistent/vozo/root", "anonymous=1", "port=0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("root=/nonexistent/vozo/root"), std::string::npos) << r.err;
}

// A malformed command line: the usage text, then one line naming the bad
// key or value, status 1.
TEST(VozoStart, MalformedCommandLinesGetUsageAndTheFault) {
  temp_dir root;
  // A valid root keeps each case that uses it down to a single fault.
  const std::string r0 = "root=" + root.path();
  struct Case {
    std::vector<std::string> args;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {{}, "no arguments: vozo --help explains every key"},
      {{"anonymous=1"}, "missing root=: name the directory tree to serve"},
      {{r0, "anonymous=1", "bogus"}, "argument bogus is not KEY=VALUE (vozo --help lists the keys)"},
      {{r0, "anonymous=1", "nokey=1"}, "unknown key nokey= (vozo --help lists the keys)"},
      {{r0, "anonymous=1", "prot=1"}, "unknown key prot=: did you mean port=?"},
      {{r0, "anonymous=1", "port=x"}, "invalid port=x: expected a whole number from 0 to 65535"},
      {{r0, "anonymous=1", "port=70000"}, "invalid port=70000: expected a whole number from 0 to 65535"},
      {{r0, "anonymous=1", "proto=3"}, "invalid proto=3: expected 1 or 2"},
      {{r0, "anonymous=2"}, "invalid anonymous=2: expected 0 or 1"},
      {{r0, "anonymous=1", "level=loud"}, "invalid level=loud: expected verb, dbg, info, warn or err"},
      {{r0, "anonymous=1", "max_clients=0"}, "invalid max_clients=0: expected a whole number from 1 to 100000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(e2e::join(c.args));
    e2e::Result r = run_bin(VOZO_BIN, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage: vozo root=DIR"), std::string::npos) << r.err;
    // The leading newline and ends_with pin the fault to the whole last line: for prot=1 the
    // output must end in "error: unknown key prot=: did you mean port=?", with nothing after it.
    EXPECT_TRUE(r.err.ends_with("\nerror: " + c.fault + "\n")) << r.err;
  }
}

// --help, -h and help print every key with its default on standard output;
// the man page built beside the program renders the same keys.
TEST(VozoStart, HelpAndManPageNameEveryKey) {
  // The "=" is part of each key, so "max_clients=" is not satisfied by "max_clients_per_ip=".
  const std::vector<std::string> keys = {
      "root=",          "listen=",        "port=",          "tls_cert=",      "tls_key=",        "users=",
      "anonymous=",     "login_plain=",   "proto=",         "version=",       "level=",          "conf=",
      "max_clients=",   "max_clients_per_ip=", "login_timeout_s=", "login_delay_ms=", "lock_failures=",
      "lock_window_s=", "lock_time_s=",   "read_timeout_s=", "idle_timeout_s="};
  e2e::Result help = run_bin(VOZO_BIN, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* word : {"-h", "help"}) {
    e2e::Result other = run_bin(VOZO_BIN, {word});
    EXPECT_EQ(other.status, 0) << word;
    EXPECT_EQ(other.out, help.out) << word;
  }
  EXPECT_NE(help.out.find("(default: 6688, with TLS 6686)"), std::string::npos) << help.out;
  const std::string man_file = std::filesystem::path(VOZO_BIN).parent_path() / "vozo.1";
  // A fixed width keeps the rendering independent of the terminal; env sets it and then runs man
  // on the local file.
  e2e::Result man = run_bin("/usr/bin/env", {"MANWIDTH=200", "man", "-l", man_file});
  ASSERT_EQ(man.status, 0) << man.err;
  for (const std::string& k : keys) {
    EXPECT_NE(help.out.find("  " + k), std::string::npos) << k;
    EXPECT_NE(man.out.find(k), std::string::npos) << k;
  }
}

TEST(VozoStart, VersionFlag) {
  e2e::Result r = run_bin(VOZO_BIN, {"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.9.0\n");
}

TEST(VozoStart, PrintsRealPortAndStopsOnSignals) {
  temp_dir root;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Each signal needs its own daemon, because stop ends the one it is sent to.
    e2e::Vozo v({"root=" + root.path(), "anonymous=1"});
    ASSERT_GT(v.port(), 0);
    EXPECT_EQ(v.addr(), "127.0.0.1");
    EXPECT_EQ(v.child().result().out,
              "vozo listening on 127.0.0.1:" + std::to_string(v.port()) + "\n");
    e2e::Client idle(v.port());  // a session open at stop time must not hold it up
    e2e::Result& r = v.stop(sig);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(idle.closed_within(2000));
  }
}

}  // namespace
