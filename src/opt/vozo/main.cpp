// vozo: the file-service daemon that serves one directory tree to zidi.
//
// The front end: sets up the process and logging, turns the key=value
// arguments into the server settings, answers -v, -h/--help/help (and the
// build's --help-man) and malformed command lines (usage text and the fault,
// status 1) itself, refuses to start without a way to
// log in (status 2), and otherwise serves in the foreground until SIGINT or
// SIGTERM (status 0).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/ini/log2_ini.h"
#include "liblog/log2.h"
#include "libpal/env/app_frame.h"
#include "libpal/env/app_info.h"
#include "libpal/env/exe_path.h"
#include "libpal/string/str_help.h"
#include "libqvsrv/vozo_server.h"

namespace {

constexpr const char* kTag = "vozo";
constexpr const char* kLogFlags = "time|tid|func";
constexpr int kStatusUsage = 1;
constexpr int kStatusRefused = 2;
constexpr int kTlsPort = 6686;

// A stop signal asks the server to stop; the run loop does the rest.
int sig_cb(int) {
  vozo_server_request_stop();
  return 0;
}

constexpr app_info kVozo{
    .name = "vozo",
    .version = "1.9.0",
    .version_num = 0x01090000,
    .date = "2026-12-15",
    .description = "File-service daemon for zidi",
    .notice = "Copyright (C) 2025 the zidi developers",
    .conf_name = "vozo.ini",
    .sig_cb = sig_cb,
};

// Every key of the command line, one row each: how its value is written,
// its default and its meaning (the usage text, --help and the man page are
// rendered from these rows), and for a number its field and range.
struct key_row {
  const char* key;
  const char* value;
  const char* def;
  const char* help;
  int vozo_srv_settings::*field = nullptr;
  int lo = 0, hi = 0;
};

const key_row kKeys[] = {
    {"root", "DIR", "", "the directory tree to serve (required)"},
    {"listen", "ADDR", "0.0.0.0", "IPv4 or IPv6 address to listen on"},
    {"port", "N", "6688, with TLS 6686", "port to listen on; 0 lets the system choose", &vozo_srv_settings::port, 0,
     65535},
    {"tls_cert", "FILE", "", "PEM certificate (chain): with tls_key the listener speaks TLS only (qvps://)"},
    {"tls_key", "FILE", "", "PEM private key of tls_cert, readable by its owner only (chmod 600)"},
    {"users", "FILE", "", "INI file, one [user] section with passwd=... each (chmod 600)"},
    {"anonymous", "0|1", "0", "serve without login"},
    {"login_plain", "0|1", "0", "also accept the first login scheme, whose digest can be replayed"},
    {"allow_setid", "0|1", "0", "keep set-user-ID, set-group-ID and sticky bits clients set (else dropped)"},
    {"proto", "1|2", "2", "protocol byte of responses: 1 the first login scheme, 2 the challenge login"},
    {"version", "TEXT", "1.9.0", "version text reported to clients (1 to 31 characters)"},
    {"level", "LEVEL", "info", "log level: verb, dbg, info, warn, err"},
    {"conf", "FILE.ini", "vozo.ini beside vozo", "logging settings (its [log] section)"},
    {"max_clients", "N", "64",
     "clients at once: a user logged in from one address, however many connections its runs open (one more is "
     "told the server is full)",
     &vozo_srv_settings::max_clients, 1, 100000},
    {"max_clients_per_ip", "N", "16", "sessions (connections) at once from one address",
     &vozo_srv_settings::max_clients_per_ip, 1, 100000},
    {"login_timeout_s", "N", "10", "a session must log in within N seconds", &vozo_srv_settings::login_timeout_s, 1,
     3600},
    {"login_delay_ms", "N", "1000", "delay before a failed login is answered", &vozo_srv_settings::login_delay_ms, 0,
     60000},
    {"lock_failures", "N", "5", "failed logins from one address, or for one user, that lock it ...",
     &vozo_srv_settings::lock_failures, 1, 1000000},
    {"lock_window_s", "N", "60", "... within this many seconds", &vozo_srv_settings::lock_window_s, 1, 86400 * 365},
    {"lock_time_s", "N", "300", "how long a locked address or user is refused", &vozo_srv_settings::lock_time_s, 0,
     86400 * 365},
    {"read_timeout_s", "N", "15", "a started request must arrive whole within N seconds",
     &vozo_srv_settings::read_timeout_s, 1, 3600},
    {"idle_timeout_s", "N", "3600", "end a session idle for N seconds (0: never)", &vozo_srv_settings::idle_timeout_s,
     0, 86400 * 365},
};

const key_row* find_key(std::string_view key) {
  for (const key_row& k : kKeys) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

help_doc build_doc() {
  help_doc doc;
  doc.name = kVozo.name;
  doc.version = kVozo.version;
  doc.date = kVozo.date;
  doc.summary = "the file-service daemon that serves one directory tree to zidi";
  doc.synopsis = "root=DIR (users=FILE | anonymous=1) [KEY=VALUE ...]";
  doc.description =
      "vozo runs in the foreground and prints \"vozo listening on ADDR:PORT\" once it listens. A client path "
      "/a/b names ROOT/a/b; nothing outside the root can be reached. SIGINT or SIGTERM ends every session and "
      "exits 0.\n\n"
      "Exit statuses: 0 after a stop signal, 1 for a malformed command line, 2 for a refused start.";
  help_section keys{"Keys", "", {}};
  for (const key_row& k : kKeys) keys.rows.push_back({std::string(k.key) + "=" + k.value, k.def, k.help});
  keys.rows.push_back({"-v", "", "print the version and exit"});
  keys.rows.push_back({"-h, --help, help", "", "print this help and exit"});
  doc.sections.push_back(std::move(keys));
  doc.examples = {
      {"vozo root=/srv/data users=/etc/vozo/users.ini port=6688", "serve /srv/data to the users of users.ini"},
      {"vozo root=/srv/data users=users.ini tls_cert=vozo.crt tls_key=vozo.key", "the same over TLS on port 6686"},
  };
  doc.see_also = "zidi(1)";
  return doc;
}

// The usage text on standard error, then one line naming what was wrong;
// returns status 1.
int usage(const std::string& what) {
  std::string text = std::string(kVozo.name) + " v" + kVozo.version + " - " + kVozo.description + "\n\n" +
                     "usage: vozo root=DIR (users=FILE | anonymous=1) [key=value ...]\n";
  for (const key_row& k : kKeys) {
    std::string word = std::string(k.key) + "=" + k.value;
    word.resize(std::max<size_t>(word.size() + 1, 22), ' ');
    text += "\t" + word + k.help + (*k.def != '\0' ? std::string(" (default ") + k.def + ")" : "") + "\n";
  }
  fprintf(stderr, "%serror: %s\n", text.c_str(), what.c_str());
  return kStatusUsage;
}

// "invalid KEY=VALUE: WHY" under the usage text.
int invalid(std::string_view key, std::string_view value, const std::string& why) {
  return usage("invalid " + std::string(key) + "=" + std::string(value) + ": " + why);
}

std::string unknown_key_text(std::string_view key) {
  std::vector<std::string> keys;
  for (const key_row& k : kKeys) keys.emplace_back(k.key);
  const std::string near = str_closest_word(key, keys);
  std::string text = "unknown key " + std::string(key) + "=";
  return near.empty() ? text + " (vozo --help lists the keys)" : text + ": did you mean " + near + "=?";
}

// The value of the last "conf=" argument, "" when there is none.
std::string conf_arg(int argc, char** argv) {
  std::string conf;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "conf=", 5) == 0) conf = argv[i] + 5;
  }
  return conf;
}

// Logging: threshold "info", the usual prefixes, the [log] section of
// `conf` (or of "vozo.ini" beside the executable when present), and the
// console only when QV_SH_DBG asks for it.
void log_init(const std::string& conf_file) {
  log2_ioctl(nullptr, 3, reinterpret_cast<intptr_t>("info"), 0);
  log2_ioctl(nullptr, 5, reinterpret_cast<intptr_t>(kLogFlags), 0);
  std::string exe;
  if (!conf_file.empty()) {
    log2_init_imp("ini_file", conf_file.c_str(), nullptr);
  } else if (os_exe_get_name(&exe) == 0) {
    std::string conf = os_exe_dir_of(exe) + "/" + kVozo.conf_name;
    log2_init_imp("ini_file", access(conf.c_str(), F_OK) == 0 ? conf.c_str() : nullptr, nullptr);
  }
  const char* sh_dbg = getenv("QV_SH_DBG");
  if (sh_dbg == nullptr || atoi(sh_dbg) == 0) log2_ioctl(nullptr, 40, 0, 0);
}

// A whole decimal number within [lo, hi], or nullopt.
std::optional<int> to_int(std::string_view text, int lo, int hi) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// True when the command line sets port= itself (else a TLS listener takes
// the TLS default port).
bool port_given(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "port=", 5) == 0) return true;
  }
  return false;
}

// Fills `st` from the arguments. The exit status when the command line is
// answered without serving, nullopt otherwise.
std::optional<int> parse_args(int argc, char** argv, vozo_srv_settings* st) {
  if (argc == 2 && strcmp(argv[1], "-v") == 0) {
    printf("%s\n", kVozo.version);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--help-man") == 0) {
    fputs(help_render_man(build_doc()).c_str(), stdout);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "help") {
      fputs(help_render_text(build_doc()).c_str(), stdout);
      return 0;
    }
  }
  if (argc == 1) return usage("no arguments: vozo --help explains every key");
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return usage("argument " + std::string(arg) + " is not KEY=VALUE (vozo --help lists the keys)");
    }
    std::string_view key = arg.substr(0, eq);
    std::string_view value = arg.substr(eq + 1);
    const key_row* row = find_key(key);
    if (row == nullptr) return usage(unknown_key_text(key));
    if (row->field != nullptr) {
      auto v = to_int(value, row->lo, row->hi);
      if (!v) {
        return invalid(key, value,
                       "expected a whole number from " + std::to_string(row->lo) + " to " + std::to_string(row->hi));
      }
      st->*row->field = *v;
    } else if (key == "root") {
      st->root = value;
    } else if (key == "listen") {
      st->listen = value;
    } else if (key == "users") {
      st->users_file = value;
    } else if (key == "anonymous" || key == "login_plain" || key == "allow_setid") {
      auto v = to_int(value, 0, 1);
      if (!v) return invalid(key, value, "expected 0 or 1");
      (key == "anonymous" ? st->anonymous : key == "login_plain" ? st->login_plain : st->allow_setid) = *v == 1;
    } else if (key == "proto") {
      auto v = to_int(value, 1, 2);
      if (!v) return invalid(key, value, "expected 1 or 2");
      st->proto = static_cast<uint8_t>(*v);
    } else if (key == "version") {
      if (value.empty() || value.size() > 31) return invalid(key, value, "expected 1 to 31 characters");
      st->version = value;
    } else if (key == "conf") {
      // The configuration store knows an INI file by its name.
      if (!value.ends_with(".ini")) {
        fprintf(stderr, "error: conf=%.*s is no INI file (name ending in .ini)\n", int(value.size()), value.data());
        return kStatusUsage;
      }
      if (access(std::string(value).c_str(), R_OK) != 0) {
        fprintf(stderr, "error: cannot read conf=%.*s\n", int(value.size()), value.data());
        return kStatusUsage;
      }
    } else if (key == "tls_cert" || key == "tls_key") {
      if (value.empty()) return invalid(key, value, "a file name is required");
      (key == "tls_cert" ? st->tls_cert : st->tls_key) = value;
    } else if (key == "level") {
      if (log2_level_from_name(std::string(value).c_str()) < 0) {
        return invalid(key, value, "expected verb, dbg, info, warn or err");
      }
      log2_set_level_name(nullptr, std::string(value).c_str());
    } else {
      return usage(unknown_key_text(key));
    }
  }
  if (st->root.empty()) return usage("missing root=: name the directory tree to serve");
  if (!st->tls_cert.empty() && !port_given(argc, argv)) st->port = kTlsPort;
  if (st->users_file.empty() && !st->anonymous) {
    fprintf(stderr,
            "error: no way to log in: give users=FILE (user names and passwords) or anonymous=1 "
            "(anyone may connect); refusing to start\n");
    return kStatusRefused;
  }
  return std::nullopt;
}

// The daemon runs a thread per session for a long time. glibc raises its
// thresholds as big blocks come and go, and each session thread's arena
// then keeps megabytes it no longer uses. Fixed thresholds: blocks of 1 MiB
// and more (a session's block buffers) come from the system and go back
// when freed, and an arena returns free memory above 1 MiB at its top.
void keep_heap_small() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

int serve(const vozo_srv_settings& st) {
  keep_heap_small();
  errp e;
  vozo_server_ptr srv = vozo_server_start(st, &e);
  if (!srv) {
    LOG2(LOG2_ERR, kTag, "start failed: %s\n", errp_str(&e));
    fprintf(stderr, "error: %s\n", errp_str(&e));
    return kStatusRefused;
  }
  printf("vozo listening on %s:%d\n", vozo_server_addr(srv.get()).c_str(), vozo_server_port(srv.get()));
  fflush(stdout);
  return vozo_server_run(srv.get());
}

}  // namespace

int main(int argc, char** argv) {
  app_set_info(kVozo);
  app_opt_init(argc, argv);
  app_forbid_core_dumps();  // the users file holds passwords
  log_init(conf_arg(argc, argv));
  LOG2(LOG2_DBG, kTag, "ver=[%s] date=[%s]", kVozo.version, kVozo.date);
  vozo_srv_settings st;
  std::optional<int> answered = parse_args(argc, argv, &st);
  int status = answered ? *answered : serve(st);
  LOG2(LOG2_DBG, kTag, "<== ret=%d\n", status);
  log2_exit(nullptr);
  app_opt_exit();
  return status;
}
