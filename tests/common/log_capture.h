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
    entries().clear();
    log2_set_redirect(nullptr, &log_capture::on_line);
  }
  ~log_capture() { log2_set_redirect(nullptr, nullptr); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  // The captured texts, in order.
  std::vector<std::string> all() const {
    std::lock_guard g(mu());
    std::vector<std::string> out;
    for (const entry& e : entries()) out.push_back(e.text);
    return out;
  }
  // The captured texts prefixed with their tag ("tag|text"), or with their
  // tag and level ("tag|level|text").
  std::vector<std::string> tagged(bool with_level) const {
    std::lock_guard g(mu());
    std::vector<std::string> out;
    for (const entry& e : entries()) {
      out.push_back(e.tag + "|" + (with_level ? std::to_string(e.level) + "|" : std::string()) + e.text);
    }
    return out;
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
  struct entry {
    std::string tag;
    uint32_t level;  // without the flag bits
    std::string text;
  };
  static std::vector<entry>& entries() {
    static std::vector<entry> v;
    return v;
  }
  static void on_line(uint32_t level, const char* tag, const char*, int, const char*, int, const char* fmt,
                      va_list ap) {
    char buf[16384];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard g(mu());
    entries().push_back(entry{tag != nullptr ? tag : "", level & 0xff, buf});
  }
};
