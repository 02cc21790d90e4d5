// The batch work on a remote destination (directions 2 and 3), run
// against librdir's real local batch executor: directory creation codes,
// the pairing list, hard links, and the pairing of upload results with the
// files that made lines when a file drops out of the batch.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../e2e/e2e_tree.h"
#include "batch_test_util.h"
#include "common/log_capture.h"
#include "libcdir/cdir_batch_pending.h"
#include "libcdir/cdir_copy.h"
#include "libcdir/cdir_hlink.h"
#include "libcdir/cdir_sync.h"
#include "libpal/err/verr.h"

namespace {

using namespace batchtest;

struct BatchRemoteDest : ::testing::TestWithParam<uint32_t> {
  e2e::TempDir tmp;
  fs::path src;
  fs::path dst;
  void SetUp() override {
    src = fs::path(tmp.path()) / "src";
    dst = fs::path(tmp.path()) / "dst";
    fs::create_directories(src);
    fs::create_directories(dst);
  }
};

TEST_P(BatchRemoteDest, DirectoryCreationCountsFailingCodes) {
  RunOpts o;
  o.direction = GetParam();
  BatchRun run(src.string(), dst.string(), o);
  libcdir_ctx& ctx = run.ctx();
  log_capture logs;

  // A file stands where the directory should be: every creation fails.
  put(dst / "blocker", "x", 0644, 1500000000);
  rdir_stat blocked = make_rec(src, dst / "blocker");
  mstat_cp_alloc(blocked.hstat_dir.get(), dir_item("x"));
  mstat_cp_alloc(blocked.hstat_dir.get(), dir_item("y"));
  cdir_cmd_mkdirs(&ctx, nullptr, &blocked);
  EXPECT_EQ(ctx.stat.o_dir_fail_count.load(), 0);  // the codes come with the collection
  cdir_batch_drain(&ctx);
  EXPECT_EQ(ctx.stat.o_dir_fail_count.load(), 2);
  EXPECT_EQ(logs.count("mkdir [" + (dst / "blocker").string() + "/x] eno="), 1) << logs.joined();
  EXPECT_NE(ctx.last_verr.load(), 0);

  // An existing directory is fine; a name too long is counted apart.
  fs::create_directories(dst / "exists");
  rdir_stat rec = make_rec(src, dst);
  mstat_cp_alloc(rec.hstat_dir.get(), dir_item("exists"));
  mstat_cp_alloc(rec.hstat_dir.get(), dir_item(std::string(300, 'n')));
  mstat_cp_alloc(rec.hstat_dir.get(), dir_item("new"));
  cdir_cmd_mkdirs(&ctx, nullptr, &rec);
  cdir_batch_drain(&ctx);
  EXPECT_EQ(ctx.stat.o_dir_fail_count.load(), 2);
  EXPECT_EQ(ctx.stat.o_drop_name_too_long_count.load(), 1);
  EXPECT_EQ(ctx.last_verr.load(), VERR_FILENAME_TOO_LONG);
  ASSERT_TRUE(fs::is_directory(dst / "new"));
  EXPECT_EQ(lstat_of(dst / "new").st_mode & 07777, 0750u);
  EXPECT_EQ(ctx.error_stop.load(), 0u);
}

TEST_P(BatchRemoteDest, SyncPairingDeletesAndCreatesThroughTheBatch) {
  put(src / "keep.txt", "same", 0644, 1500000000);
  put(dst / "keep.txt", "same", 0644, 1500000000);
  put(src / "new.txt", "fresh", 0644, 1500000001);
  fs::create_directories(src / "newdir");
  put(src / "newdir" / "n.txt", "inner", 0644, 1500000002);
  put(dst / "old.txt", "stale", 0644, 1500000003);
  fs::create_directories(dst / "olddir" / "inner");
  put(dst / "olddir" / "inner" / "z.txt", "z", 0644, 1500000004);

  RunOpts o;
  o.direction = GetParam();
  o.mode = LIBCDIR_MODE_SYNC;
  o.sub_mode = LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE;
  o.trace = LIBCDIR_TRACE_FILE_OPS;
  BatchRun run(src.string(), dst.string(), o);
  ::testing::internal::CaptureStdout();
  const int ret = run.walk();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(ret, 0);
  EXPECT_FALSE(fs::exists(dst / "old.txt"));
  EXPECT_FALSE(fs::exists(dst / "olddir"));
  EXPECT_EQ(read_all(dst / "new.txt"), "fresh");
  EXPECT_EQ(read_all(dst / "newdir" / "n.txt"), "inner");
  EXPECT_EQ(read_all(dst / "keep.txt"), "same");
  EXPECT_NE(out.find("- " + dst.string() + "/olddir/\n"), std::string::npos) << out;
  EXPECT_NE(out.find("- " + dst.string() + "/old.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("+ " + dst.string() + "/newdir/\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("keep.txt"), std::string::npos) << out;
  libcdir_ctx& ctx = run.ctx();
  EXPECT_EQ(ctx.stat.group[0].del_count.load(), 2);
  EXPECT_EQ(ctx.stat.group[0].del_fail_count.load(), 0);

  // An entry that vanished before its deletion: a failed deletion.
  rdir_stat rec = make_rec(src, dst);
  rec.o_file.reset(mstat_new());
  mstat_cp_alloc(rec.o_file.get(), file_item("ghost", 3));
  rec.o_dir.reset(mstat_new());
  cdir_dir_pair(&ctx, nullptr, &rec);
  EXPECT_EQ(ctx.stat.group[0].del_count.load(), 2);
  EXPECT_EQ(ctx.stat.group[0].del_fail_count.load(), 1);
  EXPECT_NE(ctx.last_verr.load(), 0);
}

TEST_P(BatchRemoteDest, HardLinksAreMadeByTheBatch) {
  put(src / "a", "linked content", 0644, 1500000000);
  fs::create_hard_link(src / "a", src / "b");
  fs::create_directories(src / "sub");
  fs::create_hard_link(src / "a", src / "sub" / "c");
  RunOpts o;
  o.direction = GetParam();
  o.flag = RDIR_F_HARDLINKS;
  BatchRun run(src.string(), dst.string(), o);
  ASSERT_EQ(run.walk(), 0);
  const ino_t ino = lstat_of(dst / "a").st_ino;
  EXPECT_EQ(lstat_of(dst / "b").st_ino, ino);
  EXPECT_EQ(lstat_of(dst / "sub" / "c").st_ino, ino);
  EXPECT_EQ(read_all(dst / "sub" / "c"), "linked content");
  EXPECT_EQ(run.ctx().last_verr.load(), 0);

  // A link whose target is missing fails for that line only.
  log_capture logs;
  rdir_stat rec = make_rec(src, dst);
  cdir_hlink_map map = {{"x\\0\\0", "missing\\0\\0"}, {"y\\0\\0", "a\\0\\0"}};
  EXPECT_EQ(w_hardlink_list_deal(&run.ctx(), &rec, map), 0);
  EXPECT_EQ(logs.count("harklink [x\\0\\0\tmissing\\0\\0] err: "), 1) << logs.joined();
  EXPECT_EQ(lstat_of(dst / "y").st_ino, ino);
  EXPECT_NE(run.ctx().last_verr.load(), 0);
}

TEST_P(BatchRemoteDest, UploadResultsPairWithTheFilesThatMadeLines) {
  // "gone" was listed but vanished: it contributes no upload line. A
  // directory stands where "c" goes, so c's upload fails, and the failure
  // must be reported for c, not for gone.
  // The sources carry the listed time of file_item, as a server reads a
  // file only while it is as listed.
  put(src / "a", "aaaaa", 0644, 1600000000);
  put(src / "c", "ccccccccc", 0644, 1600000000);
  put(dst / "gone", "keep", 0644, 1500000000);
  fs::create_directories(dst / "c");
  RunOpts o;
  o.direction = GetParam();
  o.max_read_timeout = 5000;
  BatchRun run(src.string(), dst.string(), o);
  libcdir_ctx& ctx = run.ctx();
  rdir_stat rec = make_rec(src, dst);
  std::vector<mstat_item> items = {file_item("a", 5), file_item("gone", 7), file_item("c", 9)};
  std::vector<cdir_sel> sel;
  for (mstat_item& item : items) sel.push_back(cdir_sel{&item, 0, false});
  log_capture logs;
  const auto start = std::chrono::steady_clock::now();
  const int ret = cdir_transfer_files(&ctx, &rec, &sel);
  // The upload's results are collected after the next batch, or at the
  // end of the run.
  EXPECT_EQ(cdir_batch_drain(&ctx), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ret, 0);
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_EQ(ctx.error_stop.load(), 0u);
  EXPECT_EQ(read_all(dst / "a"), "aaaaa");
  EXPECT_EQ(read_all(dst / "gone"), "keep");  // never replaced by an empty file
  EXPECT_EQ(logs.count("create_file [" + (dst / "c").string() + "] eno="), 1) << logs.joined();
  EXPECT_EQ(logs.count("create_file [" + (dst / "gone").string()), 0) << logs.joined();
  EXPECT_EQ(ctx.stat.group[0].i_fail_count.load(), 1);
  EXPECT_EQ(ctx.stat.group[0].o_fail_count.load(), 1);
  EXPECT_EQ(ctx.stat.total_write.load(), 5);
}

INSTANTIATE_TEST_SUITE_P(Directions, BatchRemoteDest, ::testing::Values(CDIR_DIR_L2R, CDIR_DIR_R2R), dir_name);
}  // namespace
