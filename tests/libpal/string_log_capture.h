// Test helper: captures the lines logged through the default log context
// while an instance is alive, so tests can check the program's messages.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "liblog/log2.h"

class log_capture {
 public:
  log_capture() {
    lines().clear();
    log2_set_redirect(nullptr, &log_capture::on_line);
  }
  ~log_capture() { log2_set_redirect(nullptr, nullptr); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  const std::vector<std::string>& all() const { return lines(); }
  // True when some captured line contains `text`.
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
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    lines().push_back(buf);
  }
};
