// Test helper: collects the lines logged through the default log context
// while an instance is alive.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "liblog/log2.h"

class url_log_capture {
 public:
  url_log_capture() {
    lines().clear();
    log2_set_redirect(nullptr, &url_log_capture::on_line);
  }
  ~url_log_capture() { log2_set_redirect(nullptr, nullptr); }
  url_log_capture(const url_log_capture&) = delete;
  url_log_capture& operator=(const url_log_capture&) = delete;

  const std::vector<std::string>& all() const { return lines(); }
  std::string joined() const {
    std::string out;
    for (const std::string& l : lines()) out += l;
    return out;
  }

 private:
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void on_line(uint32_t, const char*, const char*, int, const char*, int, const char* fmt, va_list ap) {
    char buf[16384];
    vsnprintf(buf, sizeof buf, fmt, ap);
    lines().push_back(buf);
  }
};
