// zidi: copies, synchronises, lists and inspects directory trees.
//
// The front end: sets up the process and logging, turns the key=value
// arguments into the run parameters, answers -v, -h/--help/help (and the
// build's --help-man), ls_mode= and malformed command lines (usage text and
// the fault, status 1) itself, and otherwise runs the engine and ends with
// the exit status derived from its last error.
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libcdir/exit_code.h"
#include "libcdir/libcdir.h"
#include "libcdir/param.h"
#include "libcdir/stop_cb.h"
#include "libconf/conf_search.h"
#include "liblog/ini/log2_ini.h"
#include "liblog/log2.h"
#include "libpal/basic/term_colour.h"
#include "libpal/env/app_frame.h"
#include "libpal/env/app_info.h"
#include "libnet/url.h"
#include "libqvcli/conf_client.h"
#include "zidi_help.h"

namespace {

constexpr const char* kTag = "cdir";
constexpr const char* kLogFlags = "time|tid|func";
constexpr size_t kModeListMax = 8192;

constexpr app_info kZidi{
    .name = "zidi",
    .version = "1.0.7.0",
    .version_num = 0x01000700,
    .date = "2025-11-11",
    .description = "Quickly copy synced files",
    .notice = "Copyright (C) 2025 the zidi developers",
    .conf_name = "zidi.ini",
    .sig_cb = libcdir_sig_cb,
};

// The command line for the log, with every URL argument in its display
// form: a URL may carry a password, and no log line may show one.
std::string loggable_cmdline(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  for (std::string& a : args) {
    size_t eq = a.find('=');
    if (eq != std::string::npos && a.find("://", eq) != std::string::npos) {
      a = a.substr(0, eq + 1) + url_safe_hide_fmt(a.c_str() + eq + 1);
    }
  }
  std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  return app_build_cmdline(argc, ptrs.data());
}

// Writes the usage text on standard error in one block.
void usage_text() {
  const app_info& app = app_get_info();
  const char* endian = std::endian::native == std::endian::little ? "little" : "big";
  fprintf(stderr,
          "%s v%s (%s) [%s] - %s\n"
          "%s\n"
          "\n"
          "usage: qvcp [mode=..] [if=dir] [of=dir] [filter=..] [bs=N]\n"
          "\tmode=[mode=cp|sync|ls|rm|...] Specifying the working mode\n"
          "\tls_mode=[cp|sync] Enumerate available modes\n"
          "\tflag=[acl,alt_stream,sync_reason,file_ops,dry_run]\n"
          "\tbs=BYTES    read and write BYTES bytes at a time\n"
          "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n",
          app.name, app.version, app.date, endian, app.description, app.notice);
}

// Logging: threshold "dbg", the usual prefixes, the INI file found on the
// configuration search path (libconf/conf_search.h), and the console only
// when QV_SH_DBG asks for it.
void log_init() {
  log2_ioctl(nullptr, 3, reinterpret_cast<intptr_t>("dbg"), 0);
  log2_ioctl(nullptr, 5, reinterpret_cast<intptr_t>(kLogFlags), 0);
  // The file is optional: without it logging keeps its defaults.
  const std::string conf = conf_search_file(app_get_info().conf_name);
  log2_init_imp("ini_file", conf.empty() ? nullptr : conf.c_str(), nullptr);
  const char* sh_dbg = getenv("QV_SH_DBG");
  if (sh_dbg == nullptr || atoi(sh_dbg) == 0) log2_ioctl(nullptr, 40, 0, 0);
}

// Sets the log threshold by name, and shows the log on the console from
// that level on; "dbg" and "verb" also restore the prefixes.
void set_level(const char* name) {
  if (log2_ioctl(nullptr, 3, reinterpret_cast<intptr_t>(name), 0) != 0) return;
  log2_ioctl(nullptr, 4, reinterpret_cast<intptr_t>(name), 0);
  log2_ioctl(nullptr, 40, 1, 0);
  if (strcmp(name, "dbg") == 0 || strcmp(name, "verb") == 0) {
    log2_ioctl(nullptr, 5, reinterpret_cast<intptr_t>(kLogFlags), 0);
  }
}

// One closing line on standard error, red on a terminal: "error: TEXT", or
// "warning: TEXT" for a run that completed with failed entries.
void print_end_line(const char* word, const std::string& text) {
  const bool colour = term_colour_stderr();
  fprintf(stderr, "%s%s: %s\n%s", colour ? "\033[01;31m" : "", word, text.c_str(), colour ? "\033[0m" : "");
  fflush(stderr);
}

// flag=debug: its lines (the speed of each copied file) go to the console,
// with warnings and errors; a level= given sets the console's level itself.
void show_debug(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "level=", 6) == 0) return;
  }
  log2_ioctl(nullptr, 4, reinterpret_cast<intptr_t>("info"), 0);
  log2_ioctl(nullptr, 40, 1, 0);
}

// The usage text, then one line that names what was wrong; returns status 1.
int usage(const std::string& what) {
  usage_text();
  print_end_line("error", what);
  return 1;
}

// "-h", "--help" and "help" ask for the help text.
bool is_help_word(std::string_view arg) { return arg == "-h" || arg == "--help" || arg == "help"; }

// Prints the modes that begin with `prefix`; returns status 0.
int list_modes(const char* prefix) {
  char list[kModeListMax];
  libcdir_list_modes(prefix, list, sizeof list);
  printf("supprots_mode:\n%s", list);
  return 0;
}

// A setting the run cannot honour: its reason, naming the key and the
// value, on standard error; returns status 1.
int setting_refused(const libcdir_param* param) {
  print_end_line("error", errp_str(&param->errp));
  return 1;
}

// Fills `param` from the arguments. Returns the exit status when the
// command line is answered without running the engine, nullopt otherwise.
std::optional<int> parse_args(int argc, char** argv, libcdir_param* param) {
  if (argc == 2 && strcmp(argv[1], "-v") == 0) {
    printf("%s\n", app_get_info().version);
    return 0;
  }
  // The man page is this help as man macros; the build writes it.
  if (argc == 2 && strcmp(argv[1], "--help-man") == 0) {
    fputs(zidi_help_man().c_str(), stdout);
    return 0;
  }
  if (argc == 1) return usage("no arguments: zidi --help explains every key");
  for (int i = 1; i < argc; ++i) {
    if (is_help_word(argv[i])) {
      fputs(zidi_help_text().c_str(), stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") continue;
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) {
      return usage("argument " + std::string(arg) + " is not KEY=VALUE (zidi --help lists the keys)");
    }
    std::string_view key = arg.substr(0, eq);
    if (!zidi_key_known(key)) return usage(zidi_unknown_key_text(key));
    const char* value = argv[i] + eq + 1;
    if (key == "mode") {
      if (libcdir_set_param_mode(param, value) < 0) return usage(errp_str(&param->errp));
    } else if (key == "flag") {
      if (libcdir_set_param_flag(param, value) < 0) return usage(errp_str(&param->errp));
    } else if (key == "param") {
      if (libcdir_set_param_kv(param, value) < 0) return setting_refused(param);
    } else if (key == "if") {
      param->i_url = value;
    } else if (key == "of") {
      param->o_url = value;
    } else if (key == "olist") {
      param->olist = value;
    } else if (key == "stats") {
      param->stats = value;
    } else if (key == "bs") {
      if (libcdir_set_param_bs(param, value) < 0) return setting_refused(param);
    } else if (key == "filter") {
      if (libcdir_set_filter(param, value) < 0) return setting_refused(param);
    } else if (key == "level") {
      set_level(value);
    } else if (key == "ls_mode") {
      return list_modes(value);
    } else {
      return usage(zidi_unknown_key_text(key));
    }
  }
  if (!param->i_url) return usage("missing if=: name the source tree (a path or a URL)");
  return std::nullopt;
}

// Opens the engine, waits for it and closes it; returns the exit status.
// A run that does not succeed says why on standard error.
int run(libcdir_param* param) {
  libcdir_ctx* ctx = libcdir_open(param);
  if (ctx == nullptr) {
    print_end_line("error", errp_str(&param->errp));
    if (param->open_eno != 0) return -param->open_eno;
    return libcdir_open_fail_status(param->errp.code);
  }
  libcdir_sig_set_ctx(ctx);
  int status = libcdir_wait_stop(ctx);
  libcdir_sig_set_ctx(nullptr);
  std::string end = libcdir_end_text(ctx, status);
  const std::vector<std::string> failed = libcdir_failure_lines(ctx, status);
  libcdir_close(ctx);
  for (const std::string& line : failed) print_end_line("warning", line);
  if (!end.empty()) print_end_line(status == -LIBCDIR_ENO_WARNINGS ? "warning" : "error", end);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  app_set_info(kZidi);
  app_opt_init(argc, argv);
  app_forbid_core_dumps();  // URLs, profiles and the environment may hold passwords
  log_init();
  LOG2(LOG2_DBG, kTag, "cmd=[%s]", loggable_cmdline(argc, argv).c_str());
  LOG2(LOG2_DBG, kTag, "ver=[%s] date=[%s]", kZidi.version, kZidi.date);
  conf_client_dir_init();  // profiles are optional: no profile file is fine

  libcdir_param param;
  libcdir_param_init(&param);
  param.ui_mode = 1;
  std::optional<int> answered = parse_args(argc, argv, &param);
  if (!answered && (param.trace & LIBCDIR_TRACE_DEBUG) != 0) show_debug(argc, argv);
  int status = answered ? *answered : run(&param);

  libcdir_param_init(&param);  // drops the texts and pattern lists
  LOG2(LOG2_DBG, kTag, "<== ret=%d\n", status);
  log2_exit(nullptr);
  app_opt_exit();
  return status;
}
