// What a user who makes a mistake sees: every bad input of this table, run
// against the real zidi (and real vozo daemons, plain and TLS), ends with
// its exit status and one line on standard error that names what was wrong
// and where: the key, the path, the endpoint, the file looked for. No line
// shows a password.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/tls_certs.h"
#include "e2e_remote.h"
#include "e2e_util.h"

namespace {

using namespace e2e;

constexpr const char* kPassword = "secret";  // kPass of e2e_remote.h: must never be printed

struct Case {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string last_line;    // the line before the end of standard error
  bool usage = false;       // the usage text comes first
  std::string conf_dir;     // QV_ENV_CONF_DIR for this run ("" unset)
};

// The last line of `err` (without its newline).
std::string last_line(const std::string& err) {
  std::string s = err;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  const size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

TEST(UserErrors, EveryBadInputGetsAStatusAndALineToActOn) {
  TempDir t;
  const std::string root = t.path() + "/served";
  Server plain(root, t.path() + "/users.ini");
  tls_certs certs(t.path());
  Vozo tls({"root=" + root, "users=" + t.path() + "/users.ini", "tls_cert=" + certs.crt("self"),
            "tls_key=" + certs.key("self"), "login_delay_ms=0"});
  ASSERT_GT(tls.port(), 0);
  const std::string plain_at = "127.0.0.1:" + std::to_string(plain.port());
  const std::string tls_at = "127.0.0.1:" + std::to_string(tls.port());
  const int closed = [] {
    Vozo gone({"root=/", "anonymous=1"});
    const int p = gone.port();
    gone.stop();
    return p;
  }();
  const std::string closed_at = "127.0.0.1:" + std::to_string(closed);

  // A profile directory with one profile and no qv_proxy.ini beside it.
  const std::string conf = t.path() + "/conf";
  fs::create_directories(conf);
  std::ofstream(conf + "/qv_client.ini") << "[session/srv]\nprot=qvp\nip=127.0.0.1\nport=" << plain.port()
                                          << "\nuser=alice\npwd=secret\n";
  chmod((conf + "/qv_client.ini").c_str(), 0600);
  // The first place a profile file is looked for (then /etc/zidi/ and the
  // copy's own directory).
  const char* xdg = getenv("XDG_CONFIG_HOME");
  const std::string no_profile_dirs = xdg != nullptr && *xdg != '\0' ? std::string(xdg) + "/zidi/"
                                                                     : std::string(getenv("HOME")) + "/.config/zidi/";

  const std::vector<Case> cases{
      {"no arguments", {}, 1, "error: no arguments: zidi --help explains every key", true, ""},
      {"unknown mode", {"mode=bogus", "if=/a"}, 1, "error: unknown mode=bogus (one of: ls, statfs, ", true, ""},
      {"mistyped mode", {"mode=snyc", "if=/a", "of=/b"}, 1, "error: unknown mode=snyc: did you mean mode=sync?", true, ""},
      {"unknown key", {"if=/a", "off=/b"}, 1, "error: unknown key off=: did you mean of=?", true, ""},
      {"mistyped flag", {"flag=dryrun", "if=/a", "of=/b"}, 1,
       "error: unknown flag dryrun in flag=dryrun: did you mean dry_run?", true, ""},
      {"missing if=", {"mode=cp", "of=/b"}, 1, "error: missing if=: name the source tree (a path or a URL)", true, ""},
      {"nonexistent source", {"mode=cp", "if=" + t.path() + "/nope", "of=" + t.path() + "/out"}, 3,
       "error: " + t.path() + "/nope: File not found.", false, ""},
      {"closed port", {"mode=ls", "if=qvp://alice:secret@" + closed_at + "/"}, 1,
       "error: " + closed_at + ": connection refused", false, ""},
      {"TLS port reached with qvp://", {"mode=ls", "if=qvp://alice:secret@" + tls_at + "/"}, 1,
       "error: " + tls_at + " speaks TLS: use qvps://", false, ""},
      {"unknown host", {"mode=ls", "if=qvp://alice:secret@no-such-host.invalid:6688/?connect_timeout=3"}, 1,
       "error: no-such-host.invalid: host name not found", false, ""},
      {"wrong password", {"mode=ls", "if=qvp://alice:wrong-" + std::string(kPassword) + "@" + plain_at + "/"}, 1,
       "error: " + plain_at + ": login failed: wrong user name or password", false, ""},
      {"missing remote root", {"mode=ls", "if=" + plain.url("/nope")}, 3,
       "error: " + plain_at + "/nope: File not found.", false, ""},
      {"proxy profile without any profile file", {"mode=ls", "if=" + plain.url("/") + "?proxy=corp"}, 1,
       "error: proxy=corp: %QV_ENV_PROXY_FILE% Is NULL: qv_proxy.ini is read beside qv_client.ini, and there is "
       "no qv_client.ini in " + no_profile_dirs, false, ""},
      {"proxy profile without qv_proxy.ini", {"mode=ls", "if=" + plain.url("/") + "?proxy=corp"}, 1,
       "error: " + plain_at + ": proxy=corp: conf_load [" + conf + "/qv_proxy.ini] failed: No such file or directory", false, conf},
      {"unknown profile", {"mode=ls", "if=///nosuch/x"}, 1,
       "error: '" + std::string("nosuch") + "' does not exist in " + conf + "/qv_client.ini", false, conf},
      {"profile without any profile file", {"mode=ls", "if=///nosuch/x"}, 1,
       "error: profile 'nosuch': no qv_client.ini in " + no_profile_dirs, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + join(c.args));
    if (c.conf_dir.empty()) {
      unsetenv("QV_ENV_CONF_DIR");
    } else {
      setenv("QV_ENV_CONF_DIR", c.conf_dir.c_str(), 1);
    }
    Result r = run_zidi(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string line = last_line(r.err);
    EXPECT_EQ(line.substr(0, c.last_line.size()), c.last_line) << r.err;
    // One line: the usage text is all that may come before it.
    const size_t lines = static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n'));
    if (c.usage) {
      EXPECT_TRUE(r.err.starts_with("zidi v1.0.7.0 ")) << r.err;
      EXPECT_NE(r.err.find("\nusage: qvcp "), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(lines, 1u) << r.err;
    }
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
  }
  unsetenv("QV_ENV_CONF_DIR");

  // The help is no error: standard output, status 0.
  Result help = run_zidi({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("zidi 1.0.7.0 - ")) << help.out.substr(0, 200);
}

// A pull into a directory the run may not write: each file that could not
// be written, and the directory whose mode it could not set, is named once
// with its reason, and nothing that is no failed entry (the directories'
// times and owners, which an unprivileged run may not set) beside them.
TEST(UserErrors, FailedEntriesOfAPullAreNamedOnce) {
  TempDir t;
  const std::string served = t.path() + "/served", dst = t.path() + "/dst";
  fs::create_directories(served + "/x");
  for (const char* f : {"f1", "f2", "f3"}) write_file(served + "/x/" + f, f);
  fs::create_directories(dst + "/x");
  chmod(t.path().c_str(), 0755);
  chmod(dst.c_str(), 0777);
  chmod((dst + "/x").c_str(), 0555);  // root's, not writable by the run's user
  Vozo v({"root=" + served, "anonymous=1"});
  Result r = run_bin("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", default_zidi().bin(),
                                          "mode=cp", "if=qvp://127.0.0.1:" + std::to_string(v.port()) + "/",
                                          "of=" + dst});
  EXPECT_EQ(r.status, 2) << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(r.err.substr(at, nl - at));
  }
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want{"warning: 4 entries failed", "warning: " + dst + "/x/f1: Access denied.",
                                "warning: " + dst + "/x/f2: Access denied.", "warning: " + dst + "/x/f3: Access denied.",
                                "warning: " + dst + "/x: Access denied."};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want) << r.err;
}

}  // namespace
