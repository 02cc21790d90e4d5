// Test helper: collects the formatted text of every log call made while it
// lives (from any thread).
#pragma once
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"

class log_capture {
 public:
  log_capture() {
    std::lock_guard<std::mutex> g(mu());
    lines().clear();
    log2_set_redirect(nullptr, &log_capture::collect);
  }
  ~log_capture() { log2_set_redirect(nullptr, nullptr); }

  // Number of captured lines that contain `needle`.
  int count(const std::string& needle) const {
    std::lock_guard<std::mutex> g(mu());
    int n = 0;
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void collect(uint32_t, const char*, const char*, int, const char*, int, const char* fmt, va_list ap) {
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> g(mu());
    lines().push_back(buf);
  }
};
