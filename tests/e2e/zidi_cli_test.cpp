// The zidi command line end to end: the real binary is started with pipes
// on its standard output and error, and its texts and exit status checked.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when it did not exit normally
};

constexpr int kTimeoutMs = 20000;

// The usage text, byte for byte.
const std::string kUsage =
    "zidi v1.0.7.0 (2025-11-11) [little] - Quickly copy synced files\n"
    "Copyright (C) 2025 the zidi developers\n"
    "\n"
    "usage: qvcp [mode=..] [if=dir] [of=dir] [filter=..] [bs=N]\n"
    "\tmode=[mode=cp|sync|ls|rm|...] Specifying the working mode\n"
    "\tls_mode=[cp|sync] Enumerate available modes\n"
    "\tflag=[acl,alt_stream,sync_reason,file_ops,dry_run]\n"
    "\tbs=BYTES    read and write BYTES bytes at a time\n"
    "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n";

const std::string kRed = "\033[01;31m";
const std::string kReset = "\033[0m";

std::string red_error(const std::string& msg) { return kRed + "error: " + msg + "\n" + kReset; }

namespace fs = std::filesystem;

// A copy of the zidi binary in a fresh temporary directory, so that the
// test decides what "zidi.ini" beside the executable says (or that there is
// none). Removed with the directory at the end.
class ZidiCopy {
 public:
  explicit ZidiCopy(const char* ini_text) {
    char tmpl[] = "/tmp/zidi_e2e_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    bin_ = dir_ / "zidi";
    fs::copy_file(ZIDI_BIN, bin_);
    if (ini_text != nullptr) std::ofstream(dir_ / "zidi.ini") << ini_text;
  }
  ~ZidiCopy() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ZidiCopy(const ZidiCopy&) = delete;
  ZidiCopy& operator=(const ZidiCopy&) = delete;

  const fs::path& dir() const { return dir_; }
  std::string bin() const { return bin_.string(); }

 private:
  fs::path dir_;
  fs::path bin_;
};

// The binary most tests run: an empty "log" section beside it.
const ZidiCopy& default_zidi() {
  static const ZidiCopy copy("[log]\n");
  return copy;
}

// Runs `bin` with `args`; `sh_dbg` turns its console log on. The environment
// is the test's own without the logging switches.
Result run_bin(const std::string& bin, const std::vector<std::string>& args, bool sh_dbg = false) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.starts_with("QV_SH_DBG=") || v.starts_with("QV_LOG_LEVEL=") || v.starts_with("QV_LOG_DBG=")) continue;
    env.push_back(v);
  }
  if (sh_dbg) env.push_back("QV_SH_DBG=1");
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  Result r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << rc;
    close(out[0]);
    close(err[0]);
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "zidi did not finish in time";
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

Result run_zidi(const std::vector<std::string>& args, bool sh_dbg = false) {
  return run_bin(default_zidi().bin(), args, sh_dbg);
}

std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "]";
  return s;
}

TEST(ZidiCli, VersionAlone) {
  Result r = run_zidi({"-v"});
  EXPECT_EQ(r.out, "1.0.7.0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ZidiCli, MalformedCommandLinesGiveTheUsageText) {
  const std::vector<std::vector<std::string>> cases{
      {"-v", "if=/a"},                    // "-v" is an argument without "="
      {},                                 // no source
      {"if"},                             // no "="
      {"of=/b"},                          // no source
      {"--"},                             // nothing but the separator
      {"mode=rm", "if=/a", "of=/b"},      // named by the usage text, but no mode
      {"mode=copy", "if=/a", "of=/b"},    // not a mode word
      {"if=/a", "of=/b", "mode=Sync"},    // case-sensitive
      {"flag=acl,bogus", "if=/a", "of=/b"},
      {"bogus=1", "if=/a", "of=/b"},      // unknown key
      {"If=/a", "of=/b"},
      {"if=/a", "of=/b", "=x"},
      {"if=/a", "-v"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(join(args));
    Result r = run_zidi(args);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(ZidiCli, ModeList) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases{
      {{"ls_mode=cp"}, "supprots_mode:\ncopy_overwrite\ncopy_diff_size_date\n"},
      {{"ls_mode=sync"}, "supprots_mode:\nsync_diff_size_date\n"},
      {{"ls_mode=x"}, "supprots_mode:\n"},
      {{"ls_mode="}, "supprots_mode:\ncopy_overwrite\ncopy_diff_size_date\nsync_diff_size_date\n"},
      // Later arguments are not looked at.
      {{"if=/a", "ls_mode=copy_d", "bogus", "mode=rm"}, "supprots_mode:\ncopy_diff_size_date\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    Result r = run_zidi(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(ZidiCli, BadArgumentBeforeModeListStillGivesUsage) {
  Result r = run_zidi({"mode=rm", "ls_mode=cp"});
  EXPECT_EQ(r.err, kUsage);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

// A well-formed run reaches the engine, whose open currently fails with
// "not implemented": the reason in bold red and a non-zero status.
TEST(ZidiCli, EngineOpenFailureIsReportedWithStatus1) {
  const std::vector<std::vector<std::string>> cases{
      {"if=/a", "of=/b"},
      {"mode=sync", "if=/src", "of=/dst", "flag=acl,a_rdir,dry_run", "bs=1M", "filter=*.log,-/tmp/"},
      {"mode=ls", "if=/a", "olist=none"},
      {"mode=statfs", "if=/a"},
      {"if=/a", "of=/b", "param=user_name=u&bogus=1&dir_mode=700"},  // unknown key only logged
      {"--", "if=/a", "--", "of=/b", "--"},                          // "--" anywhere is skipped
      {"if=/x", "if=/a", "of=/a", "of=/b"},                          // a repeated key replaces
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(join(args));
    Result r = run_zidi(args);
    EXPECT_EQ(r.err, red_error("The request function is not implemented."));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

// The same source and destination is refused with a reason that has no
// exit category; the run must still end with a failure status.
TEST(ZidiCli, SameSourceAndDestinationFailsWithStatus1) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"if=/a", "of=/a", "mode=cp"}, {"if=/a", "of=/a", "mode=sync"}, {"if=/a", "mode=cp"}}) {
    SCOPED_TRACE(join(args));
    Result r = run_zidi(args);
    EXPECT_EQ(r.err, red_error("The source url and destination url cannot be the same"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(ZidiCli, UnknownLevelIsReportedAndTheRunGoesOn) {
  Result r = run_zidi({"level=loud", "if=/a", "of=/b"});
  EXPECT_EQ(r.err, "error: invalid level [loud]\n" + red_error("The request function is not implemented."));
  EXPECT_EQ(r.status, 1);
}

TEST(ZidiCli, ConsoleLogOnlyWithShellDebug) {
  Result quiet = run_zidi({"flag=acl,bogus", "if=/a"});
  EXPECT_EQ(quiet.err, kUsage);

  Result loud = run_zidi({"flag=acl,bogus", "if=/a b"}, true);
  EXPECT_EQ(loud.status, 1);
  EXPECT_NE(loud.err.find("main(): cmd=[" + default_zidi().bin() + " flag=acl,bogus \"if=/a b\" ]"),
            std::string::npos)
      << loud.err;
  EXPECT_NE(loud.err.find("main(): ver=[1.0.7.0] date=[2025-11-11]"), std::string::npos);
  EXPECT_NE(loud.err.find("libcdir_set_param_flag(): invalid param [bogus]"), std::string::npos);
  EXPECT_NE(loud.err.find(kUsage), std::string::npos);
  EXPECT_NE(loud.err.find("main(): <== ret=1"), std::string::npos);
}

TEST(ZidiCli, RunParametersAreLogged) {
  Result r = run_zidi({"if=/a", "of=/b", "param=user_name=u&bogus=1&dir_mode=700",
                       "filter=-*.tmp,/data/"},
                      true);
  EXPECT_EQ(r.status, 1);
  for (const char* line : {"default_uname=[u]", "default_dmode=0700 [700]", "invalid key=[bogus]",
                           "filter=[-*.tmp,/data/]", "file_include_list=[]", "file_exclude_list=[*/*.tmp]",
                           "dir_include_list=[/data/*]", "dir_exclude_list=[]",
                           "verr=-12 [The request function is not implemented.]"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
}

// "zidi.ini" is optional: without it the logging keeps its defaults and
// nothing is said about the missing file.
TEST(ZidiCli, MissingIniIsQuietlyIgnored) {
  ZidiCopy bare(nullptr);
  Result r = run_bin(bare.bin(), {"-v"});
  EXPECT_EQ(r.out, "1.0.7.0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The "log" section of "zidi.ini" beside the executable sets the threshold.
TEST(ZidiCli, IniBesideTheExecutableConfiguresLogging) {
  ZidiCopy quiet("[log]\nlevel=err\n");
  Result r = run_bin(quiet.bin(), {"flag=bogus", "if=/a"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("cmd=["), std::string::npos) << r.err;  // a debug line, now below the threshold
  EXPECT_NE(r.err.find("invalid param [bogus]"), std::string::npos) << r.err;
}

}  // namespace
