// zidi against a real vozo, as a user runs them: mode=statfs of a remote
// root equals the local report, through a URL or a profile, with either
// login scheme; a wrong password, a too old server and a path out of the
// root end with clear errors; no password reaches any log.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"
#include "e2e_util.h"
#include "vozo_util.h"

namespace {

using namespace e2e;

// The log test searches for this exact text, so it has to be a string that no log line would
// contain for another reason.
constexpr const char* kPass = "Zq-secret-77";

// The lines of a statfs report that do not move while the test runs (free
// and available space may change with other work on the machine).
std::string stable_lines(const std::string& report) {
  std::string out;
  size_t pos = 0;
  while (pos < report.size()) {
    size_t end = report.find('\n', pos);
    std::string line = report.substr(pos, end - pos);
    // rfind with position 0 matches only at the start of the line, so this is a prefix test:
    // "total_bytes=9" stays, "free_bytes=9" goes. A last line without a newline gains one here.
    if (line.rfind("avail_bytes=", 0) != 0 && line.rfind("free_bytes=", 0) != 0) out += line + "\n";
    // Must come before the step below: npos + 1 wraps to 0, and the loop would start over without
    // end.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

class ZidiVozo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root + "/sub");
    std::filesystem::create_symlink("/etc", root + "/etclink");
    std::ofstream(users) << "[alice]\npasswd=" << kPass << "\n";
    chmod(users.c_str(), 0600);
  }
  std::vector<std::string> args(std::vector<std::string> more = {}) {
    std::vector<std::string> a{"root=" + root, "users=" + users, "login_delay_ms=100"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::string url(const Vozo& v, const std::string& pw, const std::string& path = "/") {
    return "qvp://alice:" + pw + "@127.0.0.1:" + std::to_string(v.port()) + path;
  }
  // Declared before root and users, whose initializers call them. The users file lives in its own
  // directory, outside the served tree.
  temp_dir top, etc;
  std::string root = top.path() + "/data";
  std::string users = etc.file("users.ini");
};

TEST_F(ZidiVozo, RemoteStatfsEqualsLocalWithEitherLoginScheme) {
  Result local = run_zidi({"mode=statfs", "if=" + root});
  ASSERT_EQ(local.status, 0) << local.err;
  // The first scheme is allowed at both ends here; without that, see below.
  for (const char* proto : {"proto=1", "proto=2"}) {
    SCOPED_TRACE(proto);
    const bool first = std::string(proto) == "proto=1";
    Vozo v(args({proto, first ? "login_plain=1" : "login_plain=0"}));
    for (const std::string& path : {std::string("/"), std::string("/sub")}) {
      Result remote = run_zidi({"mode=statfs", "if=" + url(v, kPass, path) + (first ? "?login=plain" : "")});
      EXPECT_EQ(remote.status, 0) << remote.err;
      EXPECT_EQ(remote.err, "");
      EXPECT_EQ(stable_lines(remote.out), stable_lines(local.out));
      EXPECT_NE(remote.out.find("total_bytes="), std::string::npos);
    }
  }
}

TEST_F(ZidiVozo, AReplayableLoginIsNeverSentUnasked) {
  // A server that offers only the first scheme (or looks so through a
  // relay) is refused with the reason; one that accepts it only when
  // configured refuses the digest even when the client sends it.
  Vozo old(args({"proto=1", "login_plain=1"}));
  Result r = run_zidi({"mode=statfs", "if=" + url(old, kPass)});
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("add login=plain to the URL or profile"), std::string::npos) << r.err;
  Vozo strict(args({"proto=1"}));
  r = run_zidi({"mode=statfs", "if=" + url(strict, kPass) + "?login=plain"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("does not accept the first login scheme"), std::string::npos) << r.err;
}

TEST_F(ZidiVozo, APasswordNeedNotStandInTheCommandLine) {
  Vozo v(args());
  const std::string bare = "qvp://alice@127.0.0.1:" + std::to_string(v.port()) + "/";
  // From the environment, when the URL names a user but no password.
  setenv("ZIDI_PASSWORD", kPass, 1);
  Result r = run_zidi({"mode=statfs", "if=" + bare});
  unsetenv("ZIDI_PASSWORD");
  EXPECT_EQ(r.status, 0) << r.err;
  // From a file: its first line, line end dropped; one others may read
  // works too, with a warning.
  const std::string file = etc.file("pw");
  std::ofstream(file) << kPass << "\r\nignored second line\n";
  chmod(file.c_str(), 0600);
  r = run_zidi({"mode=statfs", "if=" + bare + "?pwd_file=" + file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  chmod(file.c_str(), 0644);
  r = run_zidi({"mode=statfs", "if=" + bare + "?pwd_file=" + file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: " + file + " holds a password and others may read it"), std::string::npos) << r.err;
  // A file that is not there is an error that names it.
  r = run_zidi({"mode=statfs", "if=" + bare + "?pwd_file=" + file + ".missing"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("pwd_file=" + file + ".missing"), std::string::npos) << r.err;
  // Neither: the login fails, as with a wrong password.
  r = run_zidi({"mode=statfs", "if=" + bare});
  EXPECT_NE(r.err.find(": login failed"), std::string::npos) << r.err;
}

TEST_F(ZidiVozo, TheDaemonCannotBeDumpedOrTraced) {
  // Run as an ordinary user, a process that may be dumped has its /proc
  // entries owned by that user; one that may not, by root.
  const std::string served = top.path() + "/open";
  std::filesystem::create_directories(served);
  Child daemon("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", VOZO_BIN,
                                    "root=" + served, "anonymous=1", "listen=127.0.0.1", "port=0"});
  ASSERT_TRUE(daemon.read_until(1, kTimeoutMs)) << daemon.result().err;
  struct stat sb {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(daemon.pid()) + "/status").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, 0u);
  daemon.signal(SIGTERM);
  daemon.finish();
}

TEST_F(ZidiVozo, AnonymousServerNeedsNoLogin) {
  // Built without args(), so the server gets no users file, and the URL carries no user or
  // password.
  Vozo v({"root=" + root, "anonymous=1"});
  Result r = run_zidi({"mode=statfs", "if=qvp://127.0.0.1:" + std::to_string(v.port()) + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("total_bytes="), std::string::npos);
}

TEST_F(ZidiVozo, ThroughAProfile) {
  Vozo v(args());
  ZidiCopy zidi("[log]\n");
  // Written after the server starts, because its port is only known then. The temporary stream
  // closes the file at the end of the statement, before zidi runs.
  std::ofstream(zidi.dir() / "qv_client.ini") << "[session/box]\nprot=qvp\nip=127.0.0.1\nport=" << v.port()
                                                << "\nuser=alice\npwd=" << kPass << "\n";
  chmod((zidi.dir() / "qv_client.ini").c_str(), 0600);
  // Set for this one run only; the local run below and later tests must not see it.
  setenv("QV_ENV_CONF_DIR", zidi.dir().c_str(), 1);
  Result r = run_bin(zidi.bin(), {"mode=statfs", "if=///box/"});
  unsetenv("QV_ENV_CONF_DIR");
  EXPECT_EQ(r.status, 0) << r.err;
  Result local = run_zidi({"mode=statfs", "if=" + root});
  EXPECT_EQ(stable_lines(r.out), stable_lines(local.out));
}

TEST_F(ZidiVozo, WrongPasswordFailsAndNoLogShowsAnyPassword) {
  Vozo v(args({"level=verb"}), true);
  Result r = run_bin(default_zidi().bin(), {"mode=statfs", "if=" + url(v, "not-" + std::string(kPass)), "level=verb"},
                     true);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(": login failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  Result ok = run_bin(default_zidi().bin(), {"mode=statfs", "if=" + url(v, kPass), "level=verb"}, true);
  EXPECT_EQ(ok.status, 0) << ok.err;
  Result& daemon = v.stop();
  EXPECT_EQ(daemon.status, 0);
  EXPECT_NE(daemon.err.find("login user=[alice]"), std::string::npos) << "no daemon log to check";
  for (const std::string* log : {&r.err, &ok.err, &daemon.err}) {
    EXPECT_EQ(log->find(kPass), std::string::npos) << *log;
  }
}

TEST_F(ZidiVozo, OldServerIsRefused) {
  Vozo v(args({"version=1.7.8"}));
  Result r = run_zidi({"mode=statfs", "if=" + url(v, kPass)});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("not supported, please upgrade qvsd to the latest version"), std::string::npos) << r.err;
}

TEST_F(ZidiVozo, NothingOutsideTheRootIsReported) {
  Vozo v(args());
  // "/sub/../../.." starts inside the root and ends two levels above it. "/.." has to fail too,
  // not fall back to the root's report. The link is tried with and without a trailing slash.
  for (const char* path : {"/../../etc", "/..", "/sub/../../..", "/etclink", "/etclink/"}) {
    SCOPED_TRACE(path);
    Result r = run_zidi({"mode=statfs", "if=" + url(v, kPass, path)});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: "), std::string::npos);
  }
}

}  // namespace
