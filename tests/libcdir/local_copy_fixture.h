// A copy context between two local directories of a temporary folder, for
// tests that drive the copy functions directly: mode copy (overwrite),
// local to local, 64 KiB buffers.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>

#include "../e2e/e2e_tree.h"
#include "libcdir/cdir_ctx.h"

struct LocalCopyFixture : ::testing::Test {
  e2e::TempDir tmp;
  libcdir_ctx ctx;
  std::filesystem::path src;
  std::filesystem::path dst;

  void SetUp() override {
    ctx.mode = LIBCDIR_MODE_COPY;
    ctx.sub_mode = LIBCDIR_SUB_COPY_OVERWRITE;
    ctx.direction = CDIR_DIR_L2L;
    ctx.bs = 65536;
    ctx.cbuf.resize(65536);
    ctx.obuf.resize(65536);
    src = std::filesystem::path(tmp.path()) / "src";
    dst = std::filesystem::path(tmp.path()) / "dst";
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(dst);
  }
};
