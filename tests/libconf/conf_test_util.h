// Shared helpers of the configuration store tests: a temporary directory,
// whole-file read/write, and a capture of log lines through the redirect
// callback.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "liblog/log2.h"
#include "libpal/vfile/qvfile.h"

namespace conf_test {

using TempDir = temp_dir;

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Log lines ("tag|level|text") received while a capture is alive.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mu());
    lines().clear();
    log2_set_redirect(nullptr, &LogCapture::cb);
  }
  ~LogCapture() { log2_set_redirect(nullptr, nullptr); }
  std::vector<std::string> get() const {
    std::lock_guard lock(mu());
    return lines();
  }
  bool has(const std::string& text) const {
    for (const auto& l : get()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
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
  static void cb(uint32_t level, const char* tag, const char*, int, const char*, int, const char* fmt,
                 va_list ap) {
    char buf[8192];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard lock(mu());
    lines().push_back(std::string(tag ? tag : "") + "|" + std::to_string(level & 0xff) + "|" + buf);
  }
};

// Starts the stream layer once, as the platform start does in the program.
class StreamEnv : public ::testing::Environment {
 public:
  void SetUp() override { qvfile_init(); }
};
inline ::testing::Environment* const kStreamEnv = ::testing::AddGlobalTestEnvironment(new StreamEnv);

}  // namespace conf_test
