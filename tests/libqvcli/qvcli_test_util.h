// Shared helpers of the client profile tests: a temporary profile
// directory with files of chosen modes, and log capture.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "liblog/log2.h"
#include "libpal/vfile/qvfile.h"

namespace qvcli_test {

using TempDir = temp_dir;

// Every log line (formatted) while alive.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mu());
    lines().clear();
    log2_set_redirect(nullptr, &LogCapture::cb);
  }
  ~LogCapture() { log2_set_redirect(nullptr, nullptr); }
  std::string all() const {
    std::lock_guard lock(mu());
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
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
  static void cb(uint32_t, const char* tag, const char*, int, const char*, int, const char* fmt, va_list ap) {
    char buf[8192];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard lock(mu());
    lines().push_back(std::string(tag ? tag : "") + "|" + buf);
  }
};

class StreamEnv : public ::testing::Environment {
 public:
  void SetUp() override { qvfile_init(); }
};
inline ::testing::Environment* const kStreamEnv = ::testing::AddGlobalTestEnvironment(new StreamEnv);

}  // namespace qvcli_test
