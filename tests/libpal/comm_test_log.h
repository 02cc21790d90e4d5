// Test helper for the comm and memory tests: while it lives, every log call
// (from any thread) is formatted and kept instead of being written out.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"

class comm_test_log {
 public:
  struct line {
    uint32_t level;
    std::string tag;
    std::string text;
  };

  comm_test_log() {
    std::lock_guard g(mu());
    lines().clear();
    log2_set_redirect(nullptr, &comm_test_log::collect);
  }
  ~comm_test_log() { log2_set_redirect(nullptr, nullptr); }
  comm_test_log(const comm_test_log&) = delete;
  comm_test_log& operator=(const comm_test_log&) = delete;

  // Number of kept lines whose text contains `needle` (and, when given, whose tag is `tag`).
  int count(const std::string& needle, const char* tag = nullptr) const {
    std::lock_guard g(mu());
    int n = 0;
    for (const auto& l : lines())
      if (l.text.find(needle) != std::string::npos && (tag == nullptr || l.tag == tag)) ++n;
    return n;
  }
  // Level of the first line containing `needle`, or 0.
  uint32_t level_of(const std::string& needle) const {
    std::lock_guard g(mu());
    for (const auto& l : lines())
      if (l.text.find(needle) != std::string::npos) return l.level & 0xff;
    return 0;
  }
  void clear() {
    std::lock_guard g(mu());
    lines().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<line>& lines() {
    static std::vector<line> v;
    return v;
  }
  static void collect(uint32_t level, const char* tag, const char*, int, const char*, int, const char* fmt,
                      va_list ap) {
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard g(mu());
    lines().push_back({level, tag ? tag : "", buf});
  }
};
