// Block-level repair of real files: only differing hash blocks are
// rewritten, a longer source's tail is copied, a longer destination is cut,
// identical files are left alone, and a stop or a hash time-out fails the
// repair instead of reporting it done.
//
// Sizes are small so that the tests are quick but still cross every
// boundary: hash blocks of 4 KiB, big blocks of 16 KiB, and a copy buffer
// of 8 KiB (one big block is hashed in two calculations).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../e2e/e2e_tree.h"
#include "libcdir/cdir_bsync.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint_bfile.h"
#include "libpal/basic/clock.h"
#include "libpal/err/verr.h"
#include "libpal/utils/thread_pool.h"

namespace {

using e2e::TempDir;

constexpr int32_t kHashBs = 4096;
constexpr int64_t kBigBs = 4 * kHashBs;
constexpr int32_t kBs = 2 * kHashBs;

std::string zz(const std::string& path) { return path + std::string(2, '\0'); }

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class BsyncFile : public ::testing::Test {
 protected:
  void SetUp() override { start(0); }
  void TearDown() override { stop(); }

  void start(uint32_t workers) {
    ctx_ = std::make_unique<libcdir_ctx>();
    ctx_->bs = kBs;
    ctx_->sync_bs = kHashBs;
    ctx_->sync_big_bs = kBigBs;
    ctx_->sync_cal_timeout = 30000;
    ctx_->cbuf.resize(kBs);
    ctx_->start_ms = os_clock_ms();
    ctx_->err = &err_;
    thread_pool_param pp;
    pp.workers = workers;
    pp.name = "cdir_thread_pool";
    ctx_->pool.reset(thread_pool_init(pp));
    ASSERT_NE(ctx_->pool.get(), nullptr);
    ctx_->src.bfile.reset(vbfile_init(ctx_.get(), dir_.path().c_str(), &src_err_));
    ctx_->dst.bfile.reset(vbfile_init(ctx_.get(), dir_.path().c_str(), &dst_err_));
    ASSERT_NE(ctx_->src.bfile.get(), nullptr);
    ASSERT_NE(ctx_->dst.bfile.get(), nullptr);
    ctx_->bsync.reset(cdir_bsync_init(ctx_.get()));
  }

  void stop() {
    ctx_.reset();  // releases the repair state, both handles and the pool
  }

  // Writes both files, opens them as the copy pipeline does and repairs the
  // destination, which is said to be `dst_said` bytes long (-1: its real
  // size). The result of cdir_sync_file.
  int repair(const std::string& src_data, const std::string& dst_data, int64_t dst_said = -1) {
    write_all(src_, src_data);
    write_all(dst_, dst_data);
    // The file layer takes multi-part (zz) paths.
    const std::string src_zz = zz(src_);
    const std::string dst_zz = zz(dst_);
    EXPECT_EQ(vbfile_open_read(ctx_->src.bfile.get(), src_zz.c_str()), 0);
    EXPECT_EQ(vbfile_open_write(ctx_->dst.bfile.get(), dst_zz.c_str(), true), 0);
    const int ret = cdir_sync_file(ctx_.get(), ctx_->bsync.get(), src_zz, dst_zz, int64_t(src_data.size()),
                                   dst_said >= 0 ? dst_said : int64_t(dst_data.size()));
    vbfile_close(ctx_->src.bfile.get(), nullptr);
    vbfile_close(ctx_->dst.bfile.get(), nullptr);
    return ret;
  }

  int64_t written() const { return ctx_->stat.total_write.load(); }
  int64_t read() const { return ctx_->stat.total_read.load(); }
  int64_t opened() const { return ctx_->stat.total_open.load(); }

  TempDir dir_;
  std::string src_ = dir_.path() + "/src.bin";
  std::string dst_ = dir_.path() + "/dst.bin";
  errp err_, src_err_, dst_err_;
  std::unique_ptr<libcdir_ctx> ctx_;
};

TEST_F(BsyncFile, OneChangedByteRewritesOneHashBlock) {
  // Ten big blocks; the byte sits in big block 4, hash block 2 of it.
  const std::string dst = random_bytes(10 * kBigBs, 1);
  std::string src = dst;
  const size_t at = 4 * kBigBs + 2 * kHashBs + 123;
  src[at] = static_cast<char>(src[at] ^ 0x5a);
  ASSERT_EQ(repair(src, dst), 0);
  EXPECT_EQ(read_all(dst_), src);
  EXPECT_EQ(written(), kHashBs);
  EXPECT_EQ(read(), kHashBs);
  EXPECT_EQ(opened(), 1);
  EXPECT_EQ(ctx_->stat.group[CDIR_STAT_PLAIN].o_fail_count.load(), 0);
}

TEST_F(BsyncFile, IdenticalFilesWriteNothing) {
  const std::string data = random_bytes(5 * kBigBs + 777, 2);
  ASSERT_EQ(repair(data, data), 0);
  EXPECT_EQ(read_all(dst_), data);
  EXPECT_EQ(written(), 0);
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(opened(), 1);
}

// Sizes and changes where the result and the bytes written are known: the
// differing hash blocks of the common part plus the source's tail.
TEST_F(BsyncFile, TailsAndSizes) {
  struct Case {
    const char* what;
    size_t src_size;
    size_t dst_size;
    std::vector<size_t> changed;  // offsets changed in the common part
    int64_t want_written;
  };
  const size_t n = 3 * kBigBs + 1696;  // a short last hash block
  const std::vector<Case> cases{
      {"changed last byte", n, n, {n - 1}, 1696},
      {"changed first byte of the short block", n, n, {3 * kBigBs}, 1696},
      {"source grew by 9000 bytes", n + 9000, n, {}, 9000},
      {"source grew and changed", n + 9000, n, {5}, 9000 + kHashBs},
      {"source shrank into a block", n - 5000, n, {}, 0},
      {"source shrank and changed", 2 * kBigBs + 10, n, {2 * kBigBs + 3}, 10},
      {"destination empty", n, 0, {}, int64_t(n)},
      {"source empty", 0, n, {}, 0},
      {"smaller than one hash block", 100, 90, {50}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stop();
    start(0);
    const std::string base = random_bytes(std::max(c.src_size, c.dst_size), 3);
    std::string src = base.substr(0, c.src_size);
    const std::string dst = base.substr(0, c.dst_size);
    for (size_t at : c.changed) src[at] = static_cast<char>(src[at] ^ 1);
    ASSERT_EQ(repair(src, dst), 0);
    EXPECT_EQ(read_all(dst_), src);
    EXPECT_EQ(std::filesystem::file_size(dst_), c.src_size);
    EXPECT_EQ(written(), c.want_written);
    EXPECT_EQ(opened(), 1);
  }
}

TEST_F(BsyncFile, ScatteredChangesRewriteOnlyTheirBlocks) {
  const std::string dst = random_bytes(8 * kBigBs, 4);
  std::string src = dst;
  // A run of three blocks, two single blocks in one big block, one change
  // in each of two other big blocks, and a whole big block.
  const std::vector<size_t> blocks{1, 2, 3, 8, 10, 17, 26, 28, 29, 30, 31};
  for (size_t b : blocks) src[b * kHashBs + 7] = static_cast<char>(src[b * kHashBs + 7] + 1);
  ASSERT_EQ(repair(src, dst), 0);
  EXPECT_EQ(read_all(dst_), src);
  EXPECT_EQ(written(), int64_t(blocks.size()) * kHashBs);
}

TEST_F(BsyncFile, BlocksThatTradePlacesAreRepaired) {
  // The same blocks in another order inside one big block: the sums of the
  // block digests are equal, the repair must still see the difference.
  const std::string dst = random_bytes(2 * kBigBs, 5);
  std::string src = dst;
  std::swap_ranges(src.begin() + kBigBs, src.begin() + kBigBs + kHashBs, src.begin() + kBigBs + 2 * kHashBs);
  ASSERT_EQ(repair(src, dst), 0);
  EXPECT_EQ(read_all(dst_), src);
  EXPECT_EQ(written(), 2 * kHashBs);
}

TEST_F(BsyncFile, TheContextServesManyFiles) {
  for (unsigned i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string dst = random_bytes(3 * kBigBs - i * 1000, 10 + i);
    std::string src = dst;
    src[i * kHashBs] = static_cast<char>(src[i * kHashBs] + 1);
    const int64_t before = written();
    ASSERT_EQ(repair(src, dst), 0);
    EXPECT_EQ(read_all(dst_), src);
    EXPECT_EQ(written() - before, kHashBs);
  }
  EXPECT_EQ(opened(), 4);
}

TEST_F(BsyncFile, AStopFailsTheRepair) {
  const std::string dst = random_bytes(6 * kBigBs, 6);
  std::string src = dst;
  src[5 * kBigBs + 1] = static_cast<char>(src[5 * kBigBs + 1] + 1);
  ctx_->user_stop.store(1);
  EXPECT_EQ(repair(src, dst), -1);
  EXPECT_EQ(read_all(dst_), dst);  // the later block was never reached
  EXPECT_EQ(opened(), 0);
  EXPECT_EQ(ctx_->error_stop.load(), 0u);
}

TEST_F(BsyncFile, AFailedHashFailsTheRepairAndIsCounted) {
  // The destination shrank after the comparison: hashing its second big
  // block reads past its end.
  const std::string src = random_bytes(3 * kBigBs, 8);
  const std::string dst = src.substr(0, kBigBs);
  EXPECT_EQ(repair(src, dst, 3 * kBigBs), -1);
  EXPECT_EQ(ctx_->last_verr.load(), VERR_EOF);
  EXPECT_EQ(ctx_->stat.group[CDIR_STAT_PLAIN].o_fail_count.load(), 1);
  EXPECT_EQ(ctx_->stat.group[CDIR_STAT_PLAIN].i_fail_count.load(), 0);
  EXPECT_EQ(opened(), 0);
  EXPECT_EQ(std::filesystem::file_size(dst_), size_t(kBigBs));  // no tail was copied
}

TEST_F(BsyncFile, AHashTimeoutStopsTheRunAndFailsTheRepair) {
  // One pool worker, held busy: the two hash tasks cannot start before the
  // time-out.
  stop();
  start(1);
  ctx_->sync_cal_timeout = 50;
  std::atomic<bool> release{false};
  auto hold = [](void* arg) {
    auto* flag = static_cast<std::atomic<bool>*>(arg);
    while (!flag->load()) os_sleep_ms(1);
  };
  ASSERT_EQ(thead_ctx_create(ctx_->pool.get(), hold, &release), 0);
  const std::string dst = random_bytes(2 * kBigBs, 7);
  std::string src = dst;
  src[10] = 'x';
  std::thread releaser([&release] {
    os_sleep_ms(300);
    release.store(true);
  });
  const int ret = repair(src, dst);
  releaser.join();
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(ctx_->last_verr.load(), VERR_TIMEOUT);
  EXPECT_EQ(ctx_->error_stop.load(), 1u);
  EXPECT_EQ(written(), 0);
  EXPECT_EQ(opened(), 0);
}

}  // namespace
