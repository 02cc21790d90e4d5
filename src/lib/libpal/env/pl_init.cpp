// Platform start: limits, umask, random seeds and signal handling.
#include "libpal/env/pl_init.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/env/app_info.h"
#include "libpal/vfile/os_file.h"
#include "libpal/vfile/qvfile.h"

namespace {

bool g_started = false;

// Signals the program handles: the three that ask for a stop, and the
// fatal ones, which get a crash report before the default action.
constexpr std::array<int, 3> kStopSignals{SIGINT, SIGQUIT, SIGTERM};
constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

bool is_fatal(int sig) {
  for (int s : kFatalSignals) {
    if (s == sig) return true;
  }
  return false;
}

// Logs the crash report of a fatal signal without ending the process from
// inside the handler: the report line, then the last log lines for the
// binary-record consumers.
void crash_report(int sig) {
  const app_info& info = app_get_info();
  LOG2(LOG2_CRIT | LOG2_F_NOEXIT | LOG2_F_BSVNET, "pal", "%s v%s: fatal signal %d (%s)", info.name,
       info.version, sig, strsignal(sig));
  LOG2(LOG2_CRIT | LOG2_F_NOEXIT | LOG2_F_BSVONLY, "pal", "last lines:\n%s",
       log2_last_lines(nullptr).c_str());
}

void signal_handler(int sig) {
  int saved_errno = errno;
  app_sig_cb cb = app_get_info().sig_cb;
  if (cb != nullptr && cb(sig) == 0) {
    errno = saved_errno;
    return;
  }
  if (is_fatal(sig)) crash_report(sig);
  // Not handled: take the default action of the signal.
  signal(sig, SIG_DFL);
  raise(sig);
}

void install(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

int pl_raise_rlimit(int resource) {
  struct rlimit rl;
  if (getrlimit(resource, &rl) != 0) return -1;
  struct rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(resource, &unlimited) == 0) return 0;
  rl.rlim_cur = rl.rlim_max;
  return setrlimit(resource, &rl) == 0 ? 0 : -1;
}

int pl_init() {
  if (g_started) return 0;
  g_started = true;
  if (const char* level = getenv("QV_LOG_LEVEL")) log2_set_level_name(nullptr, level);
  pl_raise_rlimit(RLIMIT_NOFILE);
  pl_raise_rlimit(RLIMIT_FSIZE);
  umask(022);
  auto seed = static_cast<unsigned>(os_time_ms()) ^ static_cast<unsigned>(getpid());
  srand(seed);
  srandom(seed);
  for (int sig : kStopSignals) install(sig, signal_handler);
  for (int sig : kFatalSignals) install(sig, signal_handler);
  signal(SIGPIPE, SIG_IGN);
  os_file_std_init();
  qvfile_init();
  return 0;
}

void pl_exit() {
  if (!g_started) return;
  g_started = false;
  qvfile_exit();
  for (int sig : kStopSignals) install(sig, SIG_DFL);
  for (int sig : kFatalSignals) install(sig, SIG_DFL);
}
