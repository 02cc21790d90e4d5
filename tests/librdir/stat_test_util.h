// Shared helpers of the stat-format tests: a captured log, a temporary
// directory removed at the end, and the parts of a composite name.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/path.h"
#include "libpal/string/str_escape.h"

// Captures the lines logged through the default log context while alive.
class stat_log_capture {
 public:
  stat_log_capture() {
    lines().clear();
    log2_set_redirect(nullptr, &stat_log_capture::on_line);
  }
  ~stat_log_capture() { log2_set_redirect(nullptr, nullptr); }
  stat_log_capture(const stat_log_capture&) = delete;
  stat_log_capture& operator=(const stat_log_capture&) = delete;

  bool has(const std::string& text) const {
    for (const std::string& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void on_line(uint32_t, const char*, const char*, int, const char*, int, const char* fmt, va_list ap) {
    char buf[2048];
    vsnprintf(buf, sizeof buf, fmt, ap);
    lines().push_back(buf);
  }
};

// A fresh directory under /tmp, removed with its contents at the end.
class stat_tmp_dir {
 public:
  stat_tmp_dir() {
    char tmpl[] = "/tmp/stat_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~stat_tmp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  stat_tmp_dir(const stat_tmp_dir&) = delete;
  stat_tmp_dir& operator=(const stat_tmp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The NUL-separated parts of an escaped composite name.
inline std::vector<std::string> stat_zz_parts(const std::string& composite) {
  std::string plain = str_unescape(composite);
  std::vector<std::string> parts;
  for (std::string_view p : os_pathzz_split(plain.c_str())) parts.emplace_back(p);
  return parts;
}
