// Copy contexts between two local directories of a temporary folder, for
// tests that drive the engine's functions directly.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>

#include "../e2e/e2e_tree.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint_bfile.h"
#include "libpal/basic/clock.h"

// Gives `ctx` buffers of `bs` bytes, the sides `base`/src and `base`/dst
// (created) and a local file-data handle on each; failures go to `err`.
inline void open_local_sides(libcdir_ctx& ctx, const std::string& base, int32_t bs, errp* err) {
  ctx.bs = bs;
  ctx.cbuf.resize(static_cast<size_t>(bs));
  ctx.obuf.resize(static_cast<size_t>(bs));
  ctx.start_ms = os_clock_ms();
  ctx.err = err;
  ctx.src.root = base + "/src";
  ctx.dst.root = base + "/dst";
  std::filesystem::create_directories(ctx.src.root);
  std::filesystem::create_directories(ctx.dst.root);
  ctx.src.bfile.reset(vbfile_init(&ctx, ctx.src.root.c_str(), err));
  ctx.dst.bfile.reset(vbfile_init(&ctx, ctx.dst.root.c_str(), err));
  ASSERT_NE(ctx.src.bfile, nullptr);
  ASSERT_NE(ctx.dst.bfile, nullptr);
}

// Mode copy (overwrite), local to local, 64 KiB buffers.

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
