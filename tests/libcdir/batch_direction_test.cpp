// The batch paths of the copy pipeline in directions 1 (remote source),
// 2 (remote destination) and 3 (both remote), run against librdir's real
// local batch executor: exact contents, metadata and counters, the
// small-file limit, dry runs, batches split into pieces, and the result
// time-out.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../e2e/e2e_tree.h"
#include "batch_test_util.h"
#include "common/log_capture.h"
#include "libcdir/cdir_batch.h"
#include "libcdir/cdir_batch_pending.h"
#include "libcdir/cdir_copy.h"
#include "libpal/err/verr.h"

namespace {

using namespace batchtest;

constexpr int32_t kBs = 65536;
constexpr size_t kHalf = kBs / 2;

// What the counters must show after a transfer of `small` batch files (with
// data, `small_bytes` in all), `empty` files without data (empty files and
// links) and `big` streamed files (`big_bytes`), by direction.
struct Expect {
  int64_t open;
  int64_t read;
  int64_t write;
};
Expect expected(uint32_t dir, int64_t small, int64_t small_bytes, int64_t empty, int64_t big, int64_t big_bytes) {
  switch (dir) {
    case CDIR_DIR_R2L:  // written locally from the read batch; empty entries are only created
      return {small + big, big_bytes, small_bytes + big_bytes};
    case CDIR_DIR_L2R:  // read locally, then every upload result counts again
      return {2 * small + empty + big, 2 * small_bytes + big_bytes, small_bytes + big_bytes};
    default:  // every upload result counts once
      return {small + empty + big, small_bytes + big_bytes, small_bytes + big_bytes};
  }
}

struct BatchDirection : ::testing::TestWithParam<uint32_t> {
  e2e::TempDir tmp;
  fs::path src;
  fs::path dst;
  // Contents of the standard tree.
  std::string small1 = random_bytes(100, 1);
  std::string half = random_bytes(kHalf, 2);
  std::string half1 = random_bytes(kHalf + 1, 3);
  std::string big = random_bytes(3 * kBs + 7, 4);
  std::string df = random_bytes(10, 5);

  void SetUp() override {
    src = fs::path(tmp.path()) / "src";
    dst = fs::path(tmp.path()) / "dst";
    fs::create_directories(src / "d" / "e");
    fs::create_directories(dst);
  }

  // Empty, small, exactly half `bs`, one byte more, big, a link and a
  // subdirectory with a file and an empty directory.
  void make_tree() {
    put(src / "empty0", "", 0600, 1500000001);
    put(src / "small1", small1, 0640, 1500000002);
    put(src / "half", half, 0604, 1500000003);
    put(src / "half1", half1, 0644, 1500000004);
    put(src / "big", big, 0755, 1500000005);
    fs::create_symlink("small1", src / "lnk");
    set_mtime(src / "lnk", 1500000006);
    put(src / "d" / "f", df, 0600, 1500000007);
    set_mtime(src / "d" / "e", 1500000008);
    set_mtime(src / "d", 1500000009);
  }
};

TEST_P(BatchDirection, CopiesEveryKindOfFileExactly) {
  make_tree();
  RunOpts o;
  o.direction = GetParam();
  BatchRun run(src.string(), dst.string(), o);
  ASSERT_EQ(run.walk(), 0);
  libcdir_ctx& ctx = run.ctx();

  struct Case {
    const char* name;
    const std::string* data;
    unsigned mode;
    int64_t mtime;
  };
  const std::string none;
  const Case cases[] = {
      {"empty0", &none, 0600, 1500000001}, {"small1", &small1, 0640, 1500000002},
      {"half", &half, 0604, 1500000003},   {"half1", &half1, 0644, 1500000004},
      {"big", &big, 0755, 1500000005},     {"d/f", &df, 0600, 1500000007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(dst / c.name), *c.data);
    struct stat sb = lstat_of(dst / c.name);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, c.mode);
    EXPECT_EQ(sb.st_mtime, c.mtime);
  }
  // The link is recreated as a link, never from the file it points at.
  ASSERT_TRUE(fs::is_symlink(dst / "lnk"));
  EXPECT_EQ(fs::read_symlink(dst / "lnk"), "small1");
  EXPECT_TRUE(fs::is_directory(dst / "d" / "e"));
  EXPECT_EQ(lstat_of(dst / "d").st_mtime, 1500000009);

  // half (bs/2) travels in the batch, half1 (bs/2 + 1) is streamed.
  const int64_t small_bytes = static_cast<int64_t>(small1.size() + half.size() + df.size());
  const int64_t big_bytes = static_cast<int64_t>(half1.size() + big.size());
  const Expect e = expected(GetParam(), 3, small_bytes, 2, 2, big_bytes);
  EXPECT_EQ(ctx.stat.total_open.load(), e.open);
  EXPECT_EQ(ctx.stat.total_read.load(), e.read);
  EXPECT_EQ(ctx.stat.total_write.load(), e.write);
  EXPECT_EQ(ctx.stat.group[0].i_fail_count.load(), 0);
  EXPECT_EQ(ctx.stat.group[0].o_fail_count.load(), 0);
  EXPECT_EQ(ctx.stat.o_dir_fail_count.load(), 0);
  EXPECT_EQ(ctx.last_verr.load(), 0);
}

TEST_P(BatchDirection, DryRunTracesEveryOperationAndWritesNothing) {
  make_tree();
  RunOpts o;
  o.direction = GetParam();
  o.trace = LIBCDIR_TRACE_DRY_RUN | LIBCDIR_TRACE_FILE_OPS;
  BatchRun run(src.string(), dst.string(), o);
  ::testing::internal::CaptureStdout();
  const int ret = run.walk();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(ret, 0);
  EXPECT_TRUE(fs::is_empty(dst));
  const std::string d = dst.string();
  for (const std::string& line : {"+ " + d + "/d/\n", "+ " + d + "/empty0\n", "+ " + d + "/lnk\n",
                                 "+ " + d + "/small1\n", "+ " + d + "/half\n", "+ " + d + "/half1\n",
                                 "+ " + d + "/big\n", "+ " + d + "/d/e/\n", "+ " + d + "/d/f\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  // One trace line per operation.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9) << out;
  libcdir_ctx& ctx = run.ctx();
  EXPECT_EQ(ctx.stat.total_write.load(), 0);
  if (GetParam() == CDIR_DIR_L2R) {
    // The local small files are still read.
    EXPECT_EQ(ctx.stat.total_open.load(), 3);
    EXPECT_EQ(ctx.stat.total_read.load(), static_cast<int64_t>(small1.size() + half.size() + df.size()));
  } else {
    EXPECT_EQ(ctx.stat.total_open.load(), 0);
    EXPECT_EQ(ctx.stat.total_read.load(), 0);
  }
}

TEST_P(BatchDirection, BatchLargerThanBlockSizeIsSentInPiecesAndFullyCollected) {
  // Long names and contents: the read request, the write batch and the
  // results each take many pieces of 4096 bytes.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 150; ++i) {
    char name[128];
    snprintf(name, sizeof name, "file_with_a_rather_long_name_to_fill_the_batch_lines_%03d", i);
    files.emplace_back(name, random_bytes(50 + static_cast<size_t>(i), 100 + static_cast<unsigned>(i)));
    put(src / name, files.back().second, 0644, 1500000000 + i);
  }
  RunOpts o;
  o.direction = GetParam();
  o.bs = 4096;
  BatchRun run(src.string(), dst.string(), o);
  ASSERT_EQ(run.walk(), 0);
  int64_t bytes = 0;
  for (const auto& [name, data] : files) {
    ASSERT_EQ(read_all(dst / name), data) << name;
    bytes += static_cast<int64_t>(data.size());
  }
  const Expect e = expected(GetParam(), 150, bytes, 0, 0, 0);
  EXPECT_EQ(run.ctx().stat.total_open.load(), e.open);
  EXPECT_EQ(run.ctx().stat.total_write.load(), e.write);
  EXPECT_EQ(run.ctx().error_stop.load(), 0u);
}

// A small file rewritten after it was listed: read locally, it is taken
// as it is; a remote source reads it only as listed and tells, and the file
// is then copied through the file-data handles. Either way the destination
// gets the content and the time of what was read, never the listed time
// with newer content.
TEST_P(BatchDirection, ASmallFileRewrittenSinceItWasListedGetsTheTimeItWasReadWith) {
  put(src / "f", "fresh", 0644, 1500000000);
  RunOpts o;
  o.direction = GetParam();
  BatchRun run(src.string(), dst.string(), o);
  libcdir_ctx& ctx = run.ctx();
  rdir_stat rec = make_rec(src, dst);
  mstat_item item = file_item("f", 5);  // listed with another time
  ASSERT_NE(item.mtime, 1500000000);
  std::vector<cdir_sel> sel{cdir_sel{&item, 0, false}};
  EXPECT_EQ(cdir_transfer_files(&ctx, &rec, &sel), 0);
  EXPECT_EQ(cdir_batch_drain(&ctx), 0);
  EXPECT_EQ(read_all(dst / "f"), "fresh");
  EXPECT_EQ(lstat_of(dst / "f").st_mtime, 1500000000);
  EXPECT_FALSE(cdir_has_failures(&ctx));
}

// A file listed small that has grown past what a batch line carries: it
// is copied whole through the file-data handles, with its own time (a
// remote source tells when it finds it so, a local one is looked at).
TEST_P(BatchDirection, AFileThatGrewPastTheBatchLimitSinceItWasListedIsCopiedWhole) {
  const std::string grown = random_bytes(2 * kBs, 9);
  put(src / "g", grown, 0644, 1600000001);
  RunOpts o;
  o.direction = GetParam();
  BatchRun run(src.string(), dst.string(), o);
  libcdir_ctx& ctx = run.ctx();
  rdir_stat rec = make_rec(src, dst);
  mstat_item item = file_item("g", 10);
  std::vector<cdir_sel> sel{cdir_sel{&item, 0, false}};
  EXPECT_EQ(cdir_transfer_files(&ctx, &rec, &sel), 0);
  EXPECT_EQ(cdir_batch_drain(&ctx), 0);
  EXPECT_TRUE(read_all(dst / "g") == grown);
  EXPECT_EQ(lstat_of(dst / "g").st_mtime, 1600000001);
  EXPECT_FALSE(cdir_has_failures(&ctx));
}

INSTANTIATE_TEST_SUITE_P(Directions, BatchDirection,
                         ::testing::Values(CDIR_DIR_R2L, CDIR_DIR_L2R, CDIR_DIR_R2R), dir_name);

TEST(BatchPiece, TakesTheLongestRunOfWholeLines) {
  const std::string text = "aaa\nbb\ncccc\ndddddddd\n";
  struct Case {
    size_t pos;
    size_t cap;
    size_t end;
    size_t lines;
  };
  const Case cases[] = {
      {0, 6, 6, 2},    // "aaa\nbb": the final newline is not counted
      {0, 5, 3, 1},    // "aaa\nbb" would need 6
      {0, 2, 0, 0},    // not even the first line fits
      {7, 4, 11, 1},   // "cccc"
      {7, 100, 20, 2}, // to the text's end
      {12, 7, 12, 0},  // a line longer than a piece
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pos=" << c.pos << " cap=" << c.cap);
    size_t lines = 99;
    EXPECT_EQ(cdir_batch_piece(text, c.pos, c.cap, &lines), c.end);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(BatchPiece, LineWrittenInPlaceIsKeptOnlyWhenAPieceCarriesIt) {
  libcdir_ctx ctx;
  ctx.bs = 8;  // pieces of at most 7 bytes
  ctx.cbuf.resize(8);
  std::string text = "ab\n";
  text.append("1234567");
  EXPECT_TRUE(cdir_batch_end_line(&ctx, &text, 3));
  EXPECT_EQ(text, "ab\n1234567\n");
  const size_t start = text.size();
  text.append("12345678");
  EXPECT_FALSE(cdir_batch_end_line(&ctx, &text, start));
  EXPECT_EQ(text, "ab\n1234567\n");
}

TEST(BatchTimeout, SilentBatchStopsTheRunWithTheTimeoutCode) {
  // The source's batch buffer has no room for a record of a file of exactly
  // half `bs`: the read list ends there and no result ever comes.
  e2e::TempDir tmp;
  const fs::path src = fs::path(tmp.path()) / "src";
  const fs::path dst = fs::path(tmp.path()) / "dst";
  fs::create_directories(src);
  fs::create_directories(dst);
  put(src / "half", random_bytes(kHalf, 7), 0644, 1500000000);
  put(src / "first", "comes first", 0644, 1500000000);
  RunOpts o;
  o.direction = CDIR_DIR_R2L;
  o.max_read_timeout = 300;
  o.batch_timeout = 50;
  o.src_batch_buffer = kHalf;
  BatchRun run(src.string(), dst.string(), o);
  libcdir_ctx& ctx = run.ctx();
  log_capture logs;
  const auto start = std::chrono::steady_clock::now();
  run.walk();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(ctx.last_verr.load(), VERR_TIMEOUT);
  EXPECT_EQ(ctx.error_stop.load(), 1u);
  EXPECT_EQ(ctx.stop_error.load(), -8);
  EXPECT_TRUE(logs.has("read_add_list [" + src.string() + "] read_timeout")) << logs.joined();
  // The smaller file's result came before the silence; the lost file
  // counts neither as done nor as failed.
  EXPECT_EQ(read_all(dst / "first"), "comes first");
  EXPECT_FALSE(fs::exists(dst / "half"));
  EXPECT_EQ(ctx.stat.total_open.load(), 1);
  EXPECT_EQ(ctx.stat.group[0].i_fail_count.load(), 0);
}

}  // namespace
