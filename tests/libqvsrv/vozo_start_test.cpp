// The daemon's command line: what it refuses to start with, and what a
// correct start prints.
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "e2e/vozo_util.h"

namespace {

using e2e::run_bin;

TEST(VozoStart, RefusesWithoutUsersOrAnonymous) {
  temp_dir root;
  e2e::Result r = run_bin(VOZO_BIN, {"root=" + root.path(), "port=0"});
  // Status 2 marks a well-formed command line whose setup is refused; lines that cannot be parsed
  // end with 1, as MalformedCommandLinesGetUsage checks.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("users=FILE"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("anonymous=1"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("listening"), std::string::npos);
}

TEST(VozoStart, RefusesUsersFileReadableByOthers) {
  temp_dir root, etc;
  // One read bit too many is enough for a refusal: 0640 opens the file to the group alone, 0604 to
  // others alone.
  for (mode_t mode : {0644, 0640, 0604, 0660}) {
    SCOPED_TRACE(mode);
    std::string users = etc.write("users.ini", "[alice]\npasswd=secret\n", mode);
    e2e::Result r = run_bin(VOZO_BIN, {"root=" + root.path(), "users=" + users, "port=0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("can be read by group or others"), std::string::npos) << r.err;
    // The refusal must not repeat the password the file holds.
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
  }
}

TEST(VozoStart, RefusesMalformedUsersFileWithoutShowingIt) {
  temp_dir root, etc;
  // The second line has a space where "=" belongs. The error may give that line's number but not
  // its text, since the text contains the password.
  std::string users = etc.write("users.ini", "[alice]\npasswd secret\n", 0600);
  e2e::Result r = run_bin(VOZO_BIN, {"root=" + root.path(), "users=" + users, "port=0", "level=verb"}, true);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
}

TEST(VozoStart, RefusesMissingRoot) {
  // anonymous=1 meets the demand for a way to log in, so the missing directory is what causes the
  // refusal.
  e2e::Result r = run_bin(VOZO_BIN, {"root=/nonexistent/vozo/root", "anonymous=1", "port=0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("root=/nonexistent/vozo/root"), std::string::npos) << r.err;
}

TEST(VozoStart, MalformedCommandLinesGetUsage) {
  temp_dir root;
  // Apart from the empty one, each list has a single defect, so no other mistake can account for
  // the usage text. Port 70000 is a number, but above 65535, the highest TCP port.
  const std::vector<std::vector<std::string>> cases = {
      {},                                                  // no root
      {"anonymous=1"},                                     // no root
      {"root=" + root.path(), "anonymous=1", "bogus"},     // not key=value
      {"root=" + root.path(), "anonymous=1", "nokey=1"},   // unknown key
      {"root=" + root.path(), "anonymous=1", "port=x"},    // not a number
      {"root=" + root.path(), "anonymous=1", "port=70000"},
      {"root=" + root.path(), "anonymous=1", "proto=3"},
      {"root=" + root.path(), "anonymous=2"},
      {"root=" + root.path(), "anonymous=1", "level=loud"},
      {"root=" + root.path(), "anonymous=1", "max_clients=0"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(e2e::join(args));
    e2e::Result r = run_bin(VOZO_BIN, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage: vozo root=DIR"), std::string::npos) << r.err;
  }
}

TEST(VozoStart, VersionFlag) {
  e2e::Result r = run_bin(VOZO_BIN, {"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.9.0\n");
}

TEST(VozoStart, PrintsRealPortAndStopsOnSignals) {
  temp_dir root;
  // Each signal gets a daemon of its own, because the first stop ends the process.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    e2e::Vozo v({"root=" + root.path(), "anonymous=1"});
    ASSERT_GT(v.port(), 0);
    EXPECT_EQ(v.addr(), "127.0.0.1");
    // The comparison is exact: a correct start prints this one line to standard output and nothing
    // else.
    EXPECT_EQ(v.child().result().out,
              "vozo listening on 127.0.0.1:" + std::to_string(v.port()) + "\n");
    e2e::Client idle(v.port());  // a session open at stop time must not hold it up
    e2e::Result& r = v.stop(sig);
    EXPECT_EQ(r.status, 0) << r.err;
    // The client never logs in or sends anything, so the close it sees comes from the daemon's
    // stop.
    EXPECT_TRUE(idle.closed_within(2000));
  }
}

}  // namespace
