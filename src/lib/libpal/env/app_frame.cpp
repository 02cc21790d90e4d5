// Application frame start and end.
#include "libpal/env/app_frame.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "libpal/basic/thread_name.h"
#include "libpal/env/pl_init.h"

namespace {

constexpr size_t kCmdlineMax = 4096;  // including the terminating NUL

std::string g_cmdline;  // written once by app_opt_init

void set_start_env() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The final 1 replaces a value inherited from a parent process, so a child gets its own start
  // time. setenv must not race with getenv in other threads, so this runs before any are started.
  setenv("proc_start_time", buf, 1);
  snprintf(buf, sizeof buf, "%d", static_cast<int>(getpid()));
  setenv("pid", buf, 1);
}

}  // namespace

std::string app_build_cmdline(int argc, char** argv) {
  std::string text;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    std::string arg = argv[i];
    // Only a blank triggers quoting: the arguments zidi and a b become zidi "a b" plus the
    // trailing blank.
    if (arg.find(' ') != std::string::npos) arg = "\"" + arg + "\"";
    text += arg;
    text += ' ';
  }
  // The cut counts bytes, so it can fall inside an argument and drop its closing quote.
  if (text.size() > kCmdlineMax - 1) text.resize(kCmdlineMax - 1);
  return text;
}

int app_opt_init(int argc, char** argv) {
  pl_init();
  os_thread_name_set("main");
  set_start_env();
  g_cmdline = app_build_cmdline(argc, argv);
  return 0;
}

void app_opt_exit() { pl_exit(); }

int app_forbid_core_dumps() { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : -1; }

const std::string& app_get_cmdline() { return g_cmdline; }
