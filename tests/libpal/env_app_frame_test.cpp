// The application frame and platform start: command-line text, executable
// directory, start-up environment, limits, umask and signal handling.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/app_frame.h"
#include "libpal/env/app_info.h"
#include "libpal/env/exe_path.h"
#include "libpal/env/pl_init.h"
#include "libpal/vfile/os_file.h"
#include "libpal/vfile/qvfile.h"

namespace {

// Checks how arguments become command-line text and how the executable's directory is derived,
// then starts the platform and inspects the process. Platform cases run inside EXPECT_EXIT: the
// child calls PlatformStart::start, looks at its own state or raises signals, and reports with
// exit code 0 or 2 or by the signal that kills it. counting_cb leaves its trace in two atomics,
// which the child reads before it exits.
std::string cmdline(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which is a by-value copy and so lives until the
  // text has been built.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return app_build_cmdline(static_cast<int>(args.size()), argv.data());
}

TEST(AppCmdline, QuotesArgumentsWithBlanks) {
  EXPECT_EQ(cmdline({"zidi", "if=/a b", "of=/c"}), "zidi \"if=/a b\" of=/c ");
  EXPECT_EQ(cmdline({"zidi"}), "zidi ");
  // Only a space brings quotes: the tab leaves its argument bare, and the empty argument adds
  // nothing but its trailing space, hence two spaces at the end.
  EXPECT_EQ(cmdline({"x", "a\tb", ""}), "x a\tb  ");
  EXPECT_EQ(cmdline({}), "");
}

TEST(AppCmdline, CutAt4095Characters) {
  std::string text = cmdline({"zidi", std::string(3000, 'a'), std::string(3000, 'b')});
  // "zidi " and the first long argument with its space take 5 + 3001 = 3006 characters, so 1089 of
  // the 3000 b's still fit.
  ASSERT_EQ(text.size(), 4095u);
  EXPECT_EQ(text.substr(0, 5), "zidi ");
  EXPECT_EQ(text.back(), 'b');
}

TEST(ExePath, NamesThisProgramAndItsDirectory) {
  std::string exe;
  ASSERT_EQ(os_exe_get_name(&exe), 0);
  EXPECT_NE(exe.find("app_frame_test"), std::string::npos);
  std::string dir = os_exe_dir_of(exe);
  // The directory keeps its trailing slash, so adding the bare file name gives the full path back.
  EXPECT_EQ(dir + exe.substr(exe.rfind('/') + 1), exe);
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(os_exe_dir_of("/usr/bin/zidi"), "/usr/bin/");
  EXPECT_EQ(os_exe_dir_of("/zidi"), "/");
  EXPECT_EQ(os_exe_dir_of("zidi"), "");
}

std::atomic<int> g_calls{0};
std::atomic<int> g_last_sig{0};

int counting_cb(int sig) {
  g_calls.fetch_add(1);
  g_last_sig.store(sig);
  // 0 tells the platform that the signal is dealt with; -1 declines it, and the default action
  // follows.
  return sig == SIGTERM || sig == SIGINT ? 0 : -1;
}

// Every test below runs in a child process: the platform start changes
// process-wide state (handlers, umask, limits, environment).
class PlatformStart : public ::testing::Test {
 public:
  static void start(const char* name, char** argv, int argc) {
    app_info info;
    info.name = name;
    info.version = "9.9.9.9";
    info.sig_cb = counting_cb;
    app_set_info(info);
    app_opt_init(argc, argv);
  }
};

void check_start_state() {
  char a0[] = "prog", a1[] = "k=v w";
  char* argv[] = {a0, a1, nullptr};
  PlatformStart::start("prog", argv, 2);
  const char* t = getenv("proc_start_time");
  bool ok = t != nullptr && strlen(t) == 14 && strspn(t, "0123456789") == 14;
  ok = ok && getenv("pid") != nullptr && atoi(getenv("pid")) == getpid();
  ok = ok && app_get_cmdline() == "prog \"k=v w\" ";
  // umask can only be read by setting it, so this call replaces the mask to learn the value the
  // start left.
  mode_t old = umask(0);
  ok = ok && old == 022;
  struct rlimit rl;
  ok = ok && getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur == rl.rlim_max;
  ok = ok && getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur == rl.rlim_max;
  ok = ok && os_file_std(0) != nullptr && os_file_std(2) != nullptr && qv_stdout != nullptr;
  app_opt_exit();
  ok = ok && qv_stdout == nullptr;
  // Ends the child here, since EXPECT_EXIT fails if its statement returns.
  exit(ok ? 0 : 2);
}

TEST_F(PlatformStart, SetsEnvironmentLimitsAndUmask) {
  EXPECT_EXIT(check_start_state(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PlatformStart, CallbackHandlesStopSignals) {
  EXPECT_EXIT(
      {
        start("prog", nullptr, 0);
        raise(SIGTERM);
        raise(SIGINT);
        raise(SIGPIPE);  // ignored, never reaches the callback
        exit(g_calls.load() == 2 && g_last_sig.load() == SIGINT ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PlatformStart, UnhandledSignalTakesItsDefaultAction) {
  EXPECT_EXIT(
      {
        start("prog", nullptr, 0);
        raise(SIGQUIT);  // the callback declines it
        exit(0);
      },
      ::testing::KilledBySignal(SIGQUIT), "");
}

// Without the restored default, counting_cb would accept SIGTERM, the child would go on to exit(0)
// and the expected death by signal would not happen.
TEST_F(PlatformStart, ExitRestoresDefaultHandlers) {
  EXPECT_EXIT(
      {
        start("prog", nullptr, 0);
        app_opt_exit();
        raise(SIGTERM);
        exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

void check_raise_nofile() {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // Lowers the soft limit first, so that the raise has something to do; the check for more than 64
  // then proves that the value moved.
  rl.rlim_cur = 64;
  setrlimit(RLIMIT_NOFILE, &rl);
  bool ok = pl_raise_rlimit(RLIMIT_NOFILE) == 0;
  ok = ok && getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur == rl.rlim_max && rl.rlim_cur > 64;
  exit(ok ? 0 : 2);
}

TEST(RaiseRlimit, SoftLimitReachesTheHardLimit) {
  EXPECT_EXIT(check_raise_nofile(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
