// Logging set-up from an INI section: reads the keys of "log" (or
// "log_<name>") and applies them to the context through the control call.
#include "liblog/ini/log2_ini.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "libconf/conf.h"
#include "liblog/log2_setup.h"
#include "liblog/sink/log_sinks.h"
#include "libpal/string/str_format.h"

namespace {

// Turns one INI section into control calls on a logging context. The entry point picks the context
// first, loads the configuration from a file or from text, copies the section's values into
// strings, traces them, and then applies them one by one. An empty value counts as missing and
// leaves that part of the context as it was. Problems are reported and skipped, so the caller gets
// a context back on every path. Secrets are masked before any INI text reaches the self-trace.
constexpr uint64_t kMinFileSize = 2048;

// The values of the section's keys, "" when missing.
struct log_settings {
  std::string debug, level, flags, syslog, bsvlog, bsvlog_key, file_dir, file_mode, file, max_num_file, key, file_size;
};

log_settings read_settings(conf_handle* h, const std::string& section) {
  // Copies each value, so the settings stay usable without the configuration handle. A null result
  // becomes "", because building a std::string from null is undefined.
  auto get = [&](const char* key) {
    const char* v = conf_get_str(h, section.c_str(), key, "");
    return std::string(v != nullptr ? v : "");
  };
  log_settings s;
  s.debug = get("debug");
  s.level = get("level");
  s.flags = get("flags");
  s.syslog = get("syslog");
  s.bsvlog = get("bsvlog");
  s.bsvlog_key = get("bsvlog_key");
  s.file_dir = get("file_dir");
  s.file_mode = get("file_mode");
  s.file = get("file");
  s.max_num_file = get("max_num_file");
  s.key = get("key");
  s.file_size = get("file_size");
  return s;
}

// Passes a string through the integer argument of log2_ioctl. The pointer is good only while `s`
// lives unchanged, which holds for the whole of apply().
intptr_t text_arg(const std::string& s) { return reinterpret_cast<intptr_t>(s.c_str()); }

void apply(log2_ctx* ctx, const log_settings& s) {
  if (s.debug == "1") log2_set_self_trace(true);
  if (!s.level.empty()) log2_ioctl(ctx, 3, text_arg(s.level), 0);
  if (!s.flags.empty()) log2_ioctl(ctx, 5, text_arg(s.flags), 0);
  if (!s.syslog.empty()) {
    log2_ioctl(ctx, 31, text_arg(s.syslog), 0);
    log2_ioctl(ctx, 43, 1, 0);
  }
  if (!s.bsvlog_key.empty() && log_sinks_bsv_key(ctx, s.bsvlog_key.c_str()) != 0) {
    log2_trace("log.bsvlog_key: 32 hex digits expected\n");
  }
  if (!s.bsvlog.empty()) log2_ioctl(ctx, 30, text_arg(s.bsvlog), 0);
  if (!s.file_dir.empty()) log2_ioctl(ctx, 21, text_arg(s.file_dir), 0);
  if (!s.file_mode.empty()) {
    if (s.file_mode != "w" && s.file_mode != "a") {
      log2_trace("mode %s err\n", s.file_mode.c_str());
    } else {
      log2_file_mode_set(ctx, s.file_mode.c_str());
    }
  }
  if (!s.file.empty()) {
    errno = 0;
    if (log2_ioctl(ctx, 20, text_arg(s.file), 0) != 0) {
      // Said on the console whatever the log settings: a lost log is not
      // found out later.
      const int eno = errno;
      fprintf(stderr, "error: log file %s cannot be opened: %s\n", s.file.c_str(),
              eno != 0 ? strerror(eno) : "failed");
    }
    log2_ioctl(ctx, 42, 1, 0);  // on even when the file could not be opened
  }
  if (!s.max_num_file.empty()) log2_ioctl(ctx, 23, std::atoi(s.max_num_file.c_str()), 0);
  if (!s.key.empty()) log2_ioctl(ctx, 24, text_arg(s.key), 0);
  if (!s.file_size.empty()) {
    uint64_t size = str_size_parse(s.file_size.c_str());
    int32_t shown = static_cast<int32_t>(size & 0x7fffffff);
    if (size < kMinFileSize) {
      log2_print(ctx, LOG2_WARN, "tag", __FILE__, __LINE__, __func__, "log2_ioctl log.file_size=%d (must>=%d error)\n",
                 shown, static_cast<int>(kMinFileSize));
    } else {
      log2_trace("log2_ioctl log.file_size=%d\n", shown);
      log2_ioctl(ctx, 22, shown, 0);
    }
  }
}

// Whether an INI line sets one of the secret keys: "key" (the log file's
// encryption key) or "bsvlog_key".
bool is_secret_line(std::string_view line) {
  // For "  key = abc", k is 2 and eq is 6, so the name is first "key " and then "key" once
  // trailing blanks are cut. The comparison is exact and ignores the section, so a "key" line is
  // masked wherever it stands.
  size_t k = line.find_first_not_of(" \t");
  size_t eq = line.find('=');
  if (k == std::string_view::npos || eq == std::string_view::npos || eq < k) return false;
  std::string_view name = line.substr(k, eq - k);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return name == "key" || name == "bsvlog_key";
}

// INI text as shown in the self-trace: the value of every secret setting is
// replaced by "***".
std::string shown_text(const char* text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // The line keeps its newline, or is the whole rest when there is none. It holds at least one
    // byte either way, so the loop always advances.
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    if (is_secret_line(line)) {
      // Keeps everything up to the first '=', so "key = abc\n" is shown as "key =***\n".
      out.append(line.substr(0, line.find('=') + 1));
      out += "***";
      if (line.back() == '\n') out += '\n';
    } else {
      out.append(line);
    }
  }
  return out;
}

}  // namespace

log2_ctx* log2_init_imp(const char* type, const char* conf, const char* name) {
  const char* env = std::getenv("QV_LOG_DBG");
  if (env != nullptr && std::strtol(env, nullptr, 10) != 0) log2_set_self_trace(true);
  // Comes before any setting is applied, since the sink codes of log2_ioctl fail with -1 while no
  // sinks factory is installed.
  log_sinks_register();
  // Taken before the configuration is looked at, so even a failed load marks the default context
  // as initialised, and the next set-up call gets a separate one.
  log2_ctx* ctx = log2_ctx_for_init();
  std::string kind = type != nullptr ? type : "";
  if (conf == nullptr) {
    log2_trace("conf=[(null)]\n");
    return ctx;
  }
  // INI text may hold the log file key; a file name is shown as it is.
  std::string shown = kind == "ini_str" ? shown_text(conf) : std::string(conf);
  log2_trace("conf=[%s]\n", shown.c_str());

  conf_ptr h;
  if (kind == "ini_file") {
    h.reset(conf_load(conf));
    if (h == nullptr) {
      log2_trace("conf_load [%s] failed\n", conf);
      return ctx;
    }
  } else if (kind == "ini_str") {
    h.reset(conf_load_str(conf, CONF_TYPE_INI));
    if (h == nullptr) {
      log2_trace("conf_load_str [%s] failed\n", shown.c_str());
      return ctx;
    }
  } else {
    log2_trace("type [%s] error\n", kind.c_str());
    return ctx;
  }

  std::string section = name != nullptr ? std::string("log_") + name : std::string("log");
  log_settings s = read_settings(h.get(), section);
  log2_trace("log.debug=%s\n", s.debug.c_str());
  log2_trace("log.level=%s\n", s.level.c_str());
  log2_trace("log.flags=%s\n", s.flags.c_str());
  log2_trace("log.syslog=%s\n", s.syslog.c_str());
  log2_trace("log.bsvlog=%s\n", s.bsvlog.c_str());
  log2_trace("log.file_dir=%s\n", s.file_dir.c_str());
  log2_trace("log.file=%s\n", s.file.c_str());
  log2_trace("log.max_num_file=%s\n", s.max_num_file.c_str());
  log2_trace("log.key=%s\n", s.key.empty() ? "" : "***");  // a secret: never shown
  log2_trace("log.file_size=%s\n", s.file_size.c_str());
  apply(ctx, s);
  return ctx;
}

log2_ctx* log2_init_ini_file(const char* file, const char* name) { return log2_init_imp("ini_file", file, name); }

log2_ctx* log2_init_ini_str(const char* text, const char* name) { return log2_init_imp("ini_str", text, name); }
