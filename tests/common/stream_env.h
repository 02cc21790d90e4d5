// Test helper for suites that use the buffered stream layer: starts it once
// before the tests, as the platform start does in the program.
#pragma once
#include <gtest/gtest.h>

#include "libpal/vfile/qvfile.h"

class stream_env : public ::testing::Environment {
 public:
  void SetUp() override { qvfile_init(); }
};
inline ::testing::Environment* const kStreamEnv = ::testing::AddGlobalTestEnvironment(new stream_env);
