// vozo's log as its operator sets it up with conf=FILE: lines go into the
// text file named there, one line per event, with neither lines forged by a
// client's user name nor passwords.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/temp_dir.h"
#include "common/test_io.h"
#include "e2e/e2e_util.h"
#include "e2e/vozo_util.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

using test_io::read_file;

// Runs vozo with its log set up by an INI file, then reads the log back and checks its lines, or
// checks that a bad conf= stops the start with a message. One forged and one real login supply the
// events to look for.
TEST(LogSinks, VozoConfFileSendsItsLinesToTheTextLog) {
  temp_dir top;
  fs::create_directories(top.file("root"));
  const std::string pass = "Sup3rS3cretPw";
  const std::string users = top.write("users.ini", "[alice]\npasswd=" + pass + "\n", 0600);
  const std::string log = top.file("logs/vozo.log");
  const std::string conf = top.write("vozo-log.ini", "[log]\nlevel=info\nfile=" + log + "\n", 0644);
  {
    Vozo v({"root=" + top.file("root"), "users=" + users, "login_delay_ms=0", "conf=" + conf});
    ASSERT_GT(v.port(), 0);
    {
      Client c(v.port());
      // Written raw, the part after the line break would look like a genuine entry, time stamp
      // included. The password follows {SHA} unhashed, so a log that kept this field would show
      // it.
      c.login1("mallory\n2026-01-01 00:00:00.000000 INFO  1 --- [main] vozo forged", "{SHA}" + pass);
    }
    Result ls = run_zidi({"mode=ls", "if=qvp://alice:" + pass + "@127.0.0.1:" + std::to_string(v.port()) + "/"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    // The daemon must have ended before the file is read, so that its last lines are in it.
    v.stop();
  }
  const std::string text = read_file(log);
  ASSERT_FALSE(text.empty()) << "no log file at " << log;
  std::istringstream lines(text);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    EXPECT_TRUE(line.starts_with("20")) << "line " << n << " does not start with a time stamp: " << line;
    // "forged" may appear only on a line that also holds the user name with its line break written
    // as backslash and n.
    EXPECT_EQ(line.find("forged") != std::string::npos && line.find("mallory\\n") == std::string::npos, false)
        << line;
  }
  EXPECT_GT(n, 1);
  EXPECT_NE(text.find("login user=[mallory\\n2026-01-01"), std::string::npos) << text;
  EXPECT_NE(text.find("login user=[alice]"), std::string::npos) << text;
  EXPECT_EQ(text.find(pass), std::string::npos) << "a password reached the log";
}

TEST(LogSinks, VozoRefusesAConfFileItCannotUse) {
  temp_dir top;
  struct Case {
    std::string file, says;
  };
  // The second file can be read and holds a section header, yet must be refused too.
  for (const Case& c : {Case{top.file("missing.ini"), "cannot read conf="},
                        Case{top.write("log.conf", "[log]\n", 0644), "is no INI file"}}) {
    SCOPED_TRACE(c.file);
    Result r = run_bin(VOZO_BIN, {"root=" + top.path(), "anonymous=1", "conf=" + c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace e2e
