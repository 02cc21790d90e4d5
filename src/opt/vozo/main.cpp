// vozo: the file-service daemon that serves one directory tree to zidi.
//
// The front end: sets up the process and logging, turns the key=value
// arguments into the server settings, answers -v and malformed command
// lines (usage text, status 1) itself, refuses to start without a way to
// log in (status 2), and otherwise serves in the foreground until SIGINT or
// SIGTERM (status 0).
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "liblog/ini/log2_ini.h"
#include "liblog/log2.h"
#include "libpal/env/app_frame.h"
#include "libpal/env/app_info.h"
#include "libpal/env/exe_path.h"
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

int usage() {
  fprintf(stderr,
          "%s v%s - %s\n"
          "\n"
          "usage: vozo root=DIR (users=FILE | anonymous=1) [key=value ...]\n"
          "\troot=DIR          the directory tree to serve (required)\n"
          "\tlisten=ADDR       address to listen on (default 0.0.0.0)\n"
          "\tport=N            port (default 6688, with TLS 6686; 0 lets the system choose)\n"
          "\ttls_cert=FILE     PEM certificate (chain): with tls_key, clients connect with qvps://\n"
          "\ttls_key=FILE      PEM private key of tls_cert, readable by its owner only (mode 0600)\n"
          "\tusers=FILE        INI file, one [user] section with passwd=... each (mode 0600)\n"
          "\tanonymous=1       serve without login\n"
          "\tlogin_plain=1     also accept the first login scheme, whose password digest\n"
          "\t                  can be replayed by anyone who sees it (default 0)\n"
          "\tallow_setid=1     keep set-user-ID, set-group-ID and sticky bits clients set\n"
          "\t                  (default 0: dropped, so no client plants a set-ID program)\n"
          "\tproto=1|2         protocol byte of responses: login scheme (default 2)\n"
          "\tversion=TEXT      version text reported to clients (default 1.9.0)\n"
          "\tlevel=LEVEL       log level: [verb, dbg, info, warn, err]\n"
          "\tconf=FILE.ini     logging settings ([log] section; default vozo.ini beside vozo)\n"
          "\tmax_clients=N     sessions at once (default 64)\n"
          "\tmax_clients_per_ip=N  sessions at once from one address (default 16)\n"
          "\tlogin_timeout_s=N  a session must log in within N seconds (default 10)\n"
          "\tlogin_delay_ms=N  delay before a failed login is answered (default 1000)\n"
          "\tlock_failures=N   failed logins from one address that lock it (default 5) ...\n"
          "\tlock_window_s=N   ... within this many seconds (default 60)\n"
          "\tlock_time_s=N     how long a locked address is refused (default 300)\n"
          "\tread_timeout_s=N  a started request must arrive within N seconds (default 15)\n"
          "\tidle_timeout_s=N  end a session idle for N seconds, 0 never (default 3600)\n",
          kVozo.name, kVozo.version, kVozo.description);
  return kStatusUsage;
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

// The numeric settings: key, destination, allowed range.
struct num_key {
  const char* key;
  int vozo_srv_settings::*field;
  int lo, hi;
};
constexpr num_key kNumKeys[] = {
    {"port", &vozo_srv_settings::port, 0, 65535},
    {"max_clients", &vozo_srv_settings::max_clients, 1, 100000},
    {"max_clients_per_ip", &vozo_srv_settings::max_clients_per_ip, 1, 100000},
    {"login_timeout_s", &vozo_srv_settings::login_timeout_s, 1, 3600},
    {"login_delay_ms", &vozo_srv_settings::login_delay_ms, 0, 60000},
    {"lock_failures", &vozo_srv_settings::lock_failures, 1, 1000000},
    {"lock_window_s", &vozo_srv_settings::lock_window_s, 1, 86400 * 365},
    {"lock_time_s", &vozo_srv_settings::lock_time_s, 0, 86400 * 365},
    {"read_timeout_s", &vozo_srv_settings::read_timeout_s, 1, 3600},
    {"idle_timeout_s", &vozo_srv_settings::idle_timeout_s, 0, 86400 * 365},
};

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
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos || eq == 0) return usage();
    std::string_view key = arg.substr(0, eq);
    std::string_view value = arg.substr(eq + 1);
    bool known = true;
    if (key == "root") {
      st->root = value;
    } else if (key == "listen") {
      st->listen = value;
    } else if (key == "users") {
      st->users_file = value;
    } else if (key == "anonymous" || key == "login_plain" || key == "allow_setid") {
      auto v = to_int(value, 0, 1);
      if (!v) return usage();
      (key == "anonymous" ? st->anonymous : key == "login_plain" ? st->login_plain : st->allow_setid) = *v == 1;
    } else if (key == "proto") {
      auto v = to_int(value, 1, 2);
      if (!v) return usage();
      st->proto = static_cast<uint8_t>(*v);
    } else if (key == "version") {
      if (value.empty() || value.size() > 31) return usage();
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
      if (value.empty()) return usage();
      (key == "tls_cert" ? st->tls_cert : st->tls_key) = value;
    } else if (key == "level") {
      if (log2_level_from_name(std::string(value).c_str()) < 0) return usage();
      log2_set_level_name(nullptr, std::string(value).c_str());
    } else {
      known = false;
      for (const num_key& n : kNumKeys) {
        if (key != n.key) continue;
        auto v = to_int(value, n.lo, n.hi);
        if (!v) return usage();
        st->*n.field = *v;
        known = true;
      }
    }
    if (!known) return usage();
  }
  if (st->root.empty()) return usage();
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
