// Temporaries left by a killed run: never listed, copied or counted, and
// removed from the destination by the next run that writes there (in both
// reading modes), but never from the source, and not by a dry run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../e2e/e2e_tree.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/libcdir.h"

namespace {

using e2e::TempDir;
namespace fs = std::filesystem;

// Runs whole syncs and a listing over two small trees in which files named like a run's
// temporaries have been planted. SetUp builds the trees, run opens a context, waits for it and
// closes it, and the tests then inspect the disk and the saved count. The three names differ, so a
// source temporary that got copied could not be mistaken for one that was in the destination
// before.
constexpr const char* kSrcTmp = ".zidi-111111111111.tmp";
constexpr const char* kDstTmp = ".zidi-222222222222.tmp";
constexpr const char* kRootTmp = ".zidi-33333333333a.tmp";

// A file that cannot be opened yields an empty string, so a missing file fails the content
// comparisons.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StaleTmp : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_.path() + "/src";
    dst_ = dir_.path() + "/dst";
    list_ = dir_.path() + "/list.txt";
    fs::create_directories(src_ + "/a");
    fs::create_directories(dst_ + "/a");
    e2e::write_file(src_ + "/a/f", "new content\n");
    e2e::write_file(src_ + "/a/" + kSrcTmp, "a run still writing in the source\n");
    // 4 bytes against 12 in the source: the sizes differ, so the sync copies whatever the file
    // times are.
    e2e::write_file(dst_ + "/a/f", "old\n");
    e2e::write_file(dst_ + "/a/" + kDstTmp, "half of a killed copy\n");
    e2e::write_file(dst_ + "/" + kRootTmp, "another\n");
  }

  // Runs `mode` from the source to the destination; the exit status.
  int run(const char* mode, const char* flags) {
    libcdir_param p;
    libcdir_param_init(&p);
    EXPECT_EQ(libcdir_set_param_mode(&p, mode), 0);
    EXPECT_EQ(libcdir_set_param_flag(&p, flags), 0);
    p.i_url = src_;
    p.o_url = dst_;
    p.olist = "none";
    libcdir_ctx* ctx = libcdir_open(&p);
    EXPECT_NE(ctx, nullptr);
    // EXPECT_NE does not leave the function, so the null case needs its own return before ctx is
    // used.
    if (ctx == nullptr) return -1;
    const int status = libcdir_wait_stop(ctx);
    // Read after the run has ended, when the count is final, and before the close, after which ctx
    // must not be used.
    enum_count_ = ctx->stat.group[CDIR_STAT_PLAIN].enum_count;
    libcdir_close(ctx);
    return status;
  }

  TempDir dir_;
  std::string src_;
  std::string dst_;
  std::string list_;
  int64_t enum_count_ = 0;
};

TEST_F(StaleTmp, SyncRemovesTheDestinationsAndIgnoresTheSources) {
  for (const char* flags : {"", "a_rdir"}) {
    SCOPED_TRACE(flags);
    // The first pass removes the temporaries and updates a/f, so the trees are built again for the
    // second reading mode.
    SetUp();
    ASSERT_EQ(run("sync", flags), 0);
    EXPECT_EQ(read_all(dst_ + "/a/f"), "new content\n");
    EXPECT_FALSE(fs::exists(dst_ + "/a/" + kDstTmp));
    EXPECT_FALSE(fs::exists(dst_ + "/" + kRootTmp));
    EXPECT_FALSE(fs::exists(dst_ + "/a/" + kSrcTmp)) << "never copied";
    EXPECT_TRUE(fs::exists(src_ + "/a/" + kSrcTmp)) << "the source is never changed";
    EXPECT_EQ(enum_count_, 1) << "only a/f is counted";
  }
}

TEST_F(StaleTmp, DryRunAndListingLeaveThemAlone) {
  ASSERT_EQ(run("sync", "dry_run"), 0);
  EXPECT_TRUE(fs::exists(dst_ + "/a/" + kDstTmp));
  EXPECT_EQ(read_all(dst_ + "/a/f"), "old\n");

  libcdir_param p;
  libcdir_param_init(&p);
  ASSERT_EQ(libcdir_set_param_mode(&p, "ls"), 0);
  p.i_url = dst_;
  // The list file lies beside the listed directory, not in it, and so cannot appear in its own
  // output.
  p.olist = list_;
  libcdir_ctx* ctx = libcdir_open(&p);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(libcdir_wait_stop(ctx), 0);
  libcdir_close(ctx);
  // The directory comes first, marked by its final slash; neither temporary shows up.
  EXPECT_EQ(read_all(list_), dst_ + "/a/\n" + dst_ + "/a/f\n");
  EXPECT_TRUE(fs::exists(dst_ + "/a/" + kDstTmp));
}

}  // namespace
