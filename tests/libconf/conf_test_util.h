// Shared helpers of the configuration store tests: a temporary directory,
// whole-file read/write, and log capture with tags and levels.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/stream_env.h"
#include "common/temp_dir.h"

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

// The shared capture, its lines read as "tag|level|text".
struct LogCapture : log_capture {
  bool has(const std::string& needle) const {
    for (const std::string& l : tagged(true)) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace conf_test
