// Test helper shared by every suite: while an instance lives, every call to
// the default log context is formatted and kept here instead of logged, so
// tests can check the program's own messages. Safe for calls from any
// thread; one instance at a time.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"

class log_capture {
 public:
  log_capture() {
    std::lock_guard g(mu());
    lines().clear();
    log2_set_redirect(nullptr, &log_capture::on_line);
  }
  ~log_capture() { log2_set_redirect(nullptr, nullptr); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  // The captured texts, in order.
  std::vector<std::string> all() const {
    std::lock_guard g(mu());
    return lines();
  }
  // All captured texts joined.
  std::string joined() const {
    std::string out;
    for (const std::string& l : all()) out += l;
    return out;
  }
  // Number of captured texts that contain `needle`.
  int count(const std::string& needle) const {
    int n = 0;
    for (const std::string& l : all())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool has(const std::string& needle) const { return count(needle) > 0; }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void on_line(uint32_t, const char*, const char*, int, const char*, int, const char* fmt, va_list ap) {
    char buf[16384];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard g(mu());
    lines().push_back(buf);
  }
};
