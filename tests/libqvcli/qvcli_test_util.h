// Shared helpers of the client profile tests: a temporary profile
// directory with files of chosen modes, and log capture.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/stream_env.h"
#include "common/temp_dir.h"

namespace qvcli_test {

using TempDir = temp_dir;

// The shared capture, its lines joined as "tag|text".
struct LogCapture : log_capture {
  std::string all() const {
    std::string out;
    for (const std::string& l : tagged(false)) out += l;
    return out;
  }
};

}  // namespace qvcli_test
