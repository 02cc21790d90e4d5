// Shared pieces of the file-layer tests: a temporary directory, small file
// helpers and a capture of the log lines.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "liblog/log2.h"

namespace vfile_test {

inline std::string g_log;

inline void capture(int, const char*, const char* line, int len) { g_log.append(line, static_cast<size_t>(len)); }

// Sends every log line (verbose and up) into g_log instead of the console.
inline void capture_log() {
  g_log.clear();
  log2_ioctl(nullptr, 40, 0, 0);
  log2_ioctl(nullptr, 1, LOG2_VERB, 0);
  log2_ioctl(nullptr, 6, reinterpret_cast<intptr_t>(&capture), 0);
  log2_ioctl(nullptr, 7, reinterpret_cast<intptr_t>(&capture), 0);
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh directory under /tmp, removed with everything in it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vfile_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    capture_log();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

}  // namespace vfile_test
