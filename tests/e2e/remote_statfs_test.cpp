// zidi against a real vozo: mode=statfs of a remote root (by URL and by
// profile) reports what the local run reports for the served directory; a
// wrong password, a too old server and a path out of the root end with an
// error line and their exit status; listing and copying take the same URL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/temp_dir.h"
#include "e2e/e2e_tree.h"
#include "e2e/e2e_util.h"
#include "e2e/vozo_util.h"

namespace {

using namespace e2e;

constexpr const char* kPass = "Ph4ntom-Pw";

// The report as key -> value lines.
std::map<std::string, std::string> report(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// The leading byte count of an "avail_bytes=..." style value.
int64_t bytes_of(const std::string& v) { return std::strtoll(v.c_str(), nullptr, 10); }

// The remote report must equal the local one. Free space may move between
// the two runs (the disk is shared with tests that write gigabytes beside
// this one), so those two numbers only need to be close; every other line
// must be identical.
void expect_same_report(const std::string& remote, const std::string& local) {
  auto r = report(remote), l = report(local);
  ASSERT_EQ(r.size(), 7u) << remote;
  for (const char* key : {"fs", "vol_name", "name_len", "flags", "total_bytes"}) {
    EXPECT_EQ(r[key], l[key]) << key;
  }
  for (const char* key : {"avail_bytes", "free_bytes"}) {
    EXPECT_NEAR(static_cast<double>(bytes_of(r[key])), static_cast<double>(bytes_of(l[key])), 4.0 * 1024 * 1024 * 1024)
        << key;
  }
}

class RemoteStatfs : public ::testing::Test {
 protected:
  void SetUp() override { root.write("a.txt", "hello\n", 0644); }
  std::vector<std::string> args(std::vector<std::string> more = {}) {
    std::vector<std::string> a{"root=" + root.path(), "users=" + users, "login_delay_ms=100"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::string url(const Vozo& v, const std::string& cred, const std::string& path = "/") {
    return "qvp://" + cred + "@127.0.0.1:" + std::to_string(v.port()) + path;
  }
  temp_dir root, etc;
  std::string users = etc.write("users.ini", std::string("[alice]\npasswd=") + kPass + "\n", 0600);
};

TEST_F(RemoteStatfs, ByUrlEqualsTheLocalReport) {
  Vozo v(args());
  Result local = run_zidi({"mode=statfs", "if=" + root.path()});
  ASSERT_EQ(local.status, 0) << local.err;
  for (const std::string scheme : {"qvp", "tcp"}) {
    SCOPED_TRACE(scheme);
    std::string u = scheme + "://alice:" + kPass + "@127.0.0.1:" + std::to_string(v.port()) + "/";
    Result remote = run_zidi({"mode=statfs", "if=" + u});
    EXPECT_EQ(remote.status, 0) << remote.err;
    EXPECT_EQ(remote.err, "");
    expect_same_report(remote.out, local.out);
  }
}

TEST_F(RemoteStatfs, ByProfileEqualsTheLocalReport) {
  Vozo v(args({"proto=1", "login_plain=1"}));  // the first login scheme this time, allowed at both ends
  ZidiCopy zidi("[log]\n");
  std::ofstream(zidi.dir() / "qv_client.ini") << "[session/srv]\nprot=qvp\nip=127.0.0.1\nport=" << v.port()
                                               << "\nuser=alice\npwd=" << kPass << "\nlogin=plain\n";
  fs::permissions(zidi.dir() / "qv_client.ini", fs::perms::owner_read | fs::perms::owner_write);
  setenv("QV_ENV_CONF_DIR", zidi.dir().c_str(), 1);
  Result remote = run_bin(zidi.bin(), {"mode=statfs", "if=///srv/"});
  unsetenv("QV_ENV_CONF_DIR");
  Result local = run_zidi({"mode=statfs", "if=" + root.path()});
  EXPECT_EQ(remote.status, 0) << remote.err;
  expect_same_report(remote.out, local.out);
}

TEST_F(RemoteStatfs, WrongPasswordSaysLoginFailedAndLogsNoPassword) {
  Vozo v(args(), true);
  ZidiCopy zidi("[log]\nlevel=verb\n");
  Result r = run_bin(zidi.bin(), {"mode=statfs", "if=" + url(v, "alice:Wr0ng-Guess")}, true);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(": login failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Wr0ng-Guess"), std::string::npos) << r.err;
  Result& d = v.stop();
  EXPECT_EQ(d.err.find("Wr0ng-Guess"), std::string::npos) << d.err;
  EXPECT_EQ(d.err.find(kPass), std::string::npos) << d.err;
}

TEST_F(RemoteStatfs, OldServerIsRefusedWithStatusThree) {
  Vozo v(args({"version=1.7.8"}));
  Result r = run_zidi({"mode=statfs", "if=" + url(v, std::string("alice:") + kPass)});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error: not supported, please upgrade qvsd to the latest version"), std::string::npos)
      << r.err;
}

TEST_F(RemoteStatfs, NothingOutsideTheRootIsReported) {
  ASSERT_EQ(symlink("/etc", (root.path() + "/out").c_str()), 0);
  Vozo v(args());
  for (const char* path : {"/../../etc", "/out", "/out/"}) {
    SCOPED_TRACE(path);
    Result r = run_zidi({"mode=statfs", "if=" + url(v, std::string("alice:") + kPass, path)});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  }
}

TEST_F(RemoteStatfs, ListingAndCopyAcceptTheRemoteSideToo) {
  Vozo v(args());
  const std::string u = url(v, std::string("alice:") + kPass);
  Result ls = run_zidi({"mode=ls", "if=" + u});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("a.txt"), std::string::npos) << ls.out;
  Result cp = run_zidi({"mode=cp", "if=" + u, "of=" + etc.path() + "/copy"});
  EXPECT_EQ(cp.status, 0) << cp.err;
  EXPECT_EQ(read_file(etc.path() + "/copy/a.txt"), "hello\n");
}

}  // namespace
