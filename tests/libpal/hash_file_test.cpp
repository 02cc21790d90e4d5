// File hashing contexts on real files: parallel and sequential ranges, the
// per-block lists recomputed with md5sum, final digests against the
// command-line tools, state texts continued in a new context, the end of
// the file, length and flag checks, read errors and the time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hash_test_util.h"
#include "libpal/hash/file_hash.h"
#include "libpal/utils/thread_pool.h"
#include "libpal/vfile/os_file.h"
#include "common/log_capture.h"

namespace {

// Runs file_hash contexts over files and memory and checks block lists, summed digests and
// whole-file digests against values worked out apart from the library. The FileHash fixture writes
// and opens the data and creates contexts; file_hash_cal then hashes one range, records takes the
// block list gathered so far, and digest reads a final value. block_md5s, crc8 and pmd5_final
// rebuild the expected results from md5sum output. Running digests need their ranges in file
// order. The last tests supply their own read procedures to bring about an error and a time-out.
struct file_closer {
  void operator()(os_file* f) const { os_file_close(f); }
};
struct hash_closer {
  void operator()(file_hash* h) const { file_hash_close(h); }
};
using file_ptr = std::unique_ptr<os_file, file_closer>;
using hash_ptr = std::unique_ptr<file_hash, hash_closer>;

// Bitwise CRC-8 (poly 0x07) written independently of the library's.
uint8_t crc8(const uint8_t* p, size_t n) {
  unsigned crc = 0;
  for (size_t i = 0; i < n; ++i)
    for (int b = 7; b >= 0; --b) {
      // Compares the top bit of the remainder with the next data bit, highest first. For the
      // single byte 0x01 the first seven steps leave 0 and the last one gives 0x07.
      const unsigned bit = ((crc >> 7) ^ (p[i] >> b)) & 1;
      crc = ((crc << 1) & 0xff) ^ (bit ? 0x07 : 0);
    }
  return uint8_t(crc);
}

class FileHash : public ::testing::Test {
 protected:
  void make(size_t size, uint32_t seed = 1) {
    data_ = random_bytes(size, seed);
    path_ = dir_.file("data");
    write_file(path_, data_);
    // Closes the file of an earlier make, so contexts opened on that one must be gone before make
    // is called again.
    file_.reset(os_file_open(path_.c_str(), OS_FILE_RDONLY));
    ASSERT_NE(file_, nullptr);
  }
  hash_ptr open(uint32_t flags, uint32_t bs, bool parallel, const char* state = nullptr) {
    file_hash_param p;
    p.flags = flags;
    p.user = file_.get();
    p.block_size = bs;
    p.parallel = parallel;
    p.state = state;
    // The context goes on reporting to err_ after the open, since file_hash_cal takes no error
    // argument. err_ must therefore outlive it, which holds for contexts local to a test.
    return hash_ptr(file_hash_open(&p, &err_));
  }
  std::string records(file_hash* h) {
    std::string buf(1 << 20, '\0');
    const int n = file_hash_get_records(h, buf.data(), buf.size());
    EXPECT_GE(n, 0);
    // The clamp keeps a negative result from turning into a huge size_t; the check above has
    // already marked the failure.
    return buf.substr(0, size_t(std::max(n, 0)));
  }
  std::string digest(file_hash* h, uint32_t flag) {
    uint8_t d[64];
    const int n = file_hash_get(h, flag, d, sizeof d);
    EXPECT_GT(n, 0);
    return hex(d, size_t(std::max(n, 0)));
  }
  // md5sum of each block of `bs` bytes of [off, off + len).
  std::vector<std::string> block_md5s(int64_t off, size_t len, size_t bs) {
    std::vector<std::string> out;
    for (size_t i = 0; i < len && off + i < data_.size(); i += bs) {
      // The smallest of a full block, the rest of the range and the rest of the file. With 197608
      // bytes of data, offset 131072 and 65536-byte blocks, the first step takes 65536 and the
      // second the last 1000.
      const size_t n = std::min({bs, len - i, data_.size() - size_t(off) - i});
      const std::string blk = dir_.file("blk");
      write_file(blk, std::vector<uint8_t>(data_.begin() + off + i, data_.begin() + off + i + n));
      out.push_back(first_word(run("md5sum '" + blk + "'")));
    }
    return out;
  }

  // Members are destroyed in reverse order, so file_ is closed before dir_ goes.
  temp_dir dir_;
  std::string path_;
  std::vector<uint8_t> data_;
  file_ptr file_;
  errp err_;
};

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : "|") + x;
  return s;
}

// pmd5 by hand: sum byte j of every block digest, then CRC-8 of each sum.
std::string pmd5_final(const std::vector<std::string>& blocks) {
  uint32_t sums[16] = {};
  for (const auto& h : blocks)
    for (int j = 0; j < 16; ++j) sums[j] += uint32_t(std::stoul(h.substr(2 * j, 2), nullptr, 16));
  uint8_t out[16];
  for (int j = 0; j < 16; ++j) {
    // The sum is split with its lowest byte first, carries included: digest bytes ff and 02 add up
    // to 0x101, which gives 01 01 00 00.
    const uint8_t le[4] = {uint8_t(sums[j]), uint8_t(sums[j] >> 8), uint8_t(sums[j] >> 16), uint8_t(sums[j] >> 24)};
    out[j] = crc8(le, 4);
  }
  return hex(out, 16);
}

TEST_F(FileHash, ParallelBlocksMatchMd5sumAndSequentialSums) {
  make(10 * 4096);
  const auto expected = block_md5s(0, data_.size(), 4096);
  ASSERT_EQ(expected.size(), 10u);
  std::string final_digest[2];
  for (bool parallel : {true, false}) {
    SCOPED_TRACE(parallel);
    auto h = open(FILE_HASH_PMD5, 4096, parallel);
    ASSERT_NE(h, nullptr) << errp_str(&err_);
    ASSERT_EQ(file_hash_cal(h.get(), 0, 10 * 4096), 0) << errp_str(&err_);
    // The list has to follow block order even when several threads finish their blocks out of
    // turn.
    EXPECT_EQ(records(h.get()), "pmd5 " + join(expected));
    EXPECT_EQ(records(h.get()), "pmd5 ");  // the lists start empty again
    // Taking the records emptied the list but not the sums, so this digest still covers all ten
    // blocks. The bool serves as index: 0 for sequential, 1 for parallel.
    final_digest[parallel] = digest(h.get(), FILE_HASH_PMD5);
    EXPECT_EQ(final_digest[parallel], pmd5_final(expected));
  }
  EXPECT_EQ(final_digest[0], final_digest[1]);
}

TEST_F(FileHash, RangesAccumulateAndEndInsideTheLastBlock) {
  make(3 * 65536 + 1000, 5);
  auto h = open(FILE_HASH_PMD5 | FILE_HASH_MD5, 65536, true);
  ASSERT_NE(h, nullptr);
  std::vector<std::string> all;
  for (int64_t off = 0; off < int64_t(data_.size()); off += 2 * 65536) {
    // The second range starts at 131072 and asks for two full blocks, though only 65536 + 1000
    // bytes are left; a short last block is a valid end.
    ASSERT_EQ(file_hash_cal(h.get(), off, 2 * 65536), 0) << errp_str(&err_);
    const auto blocks = block_md5s(off, 2 * 65536, 65536);
    EXPECT_EQ(records(h.get()), "pmd5 " + join(blocks));
    all.insert(all.end(), blocks.begin(), blocks.end());
  }
  ASSERT_EQ(all.size(), 4u);  // the last one over the 1000-byte tail only
  EXPECT_EQ(digest(h.get(), FILE_HASH_PMD5), pmd5_final(all));
}

// Ranges of many blocks: whole runs are read directly into the slots, the
// file's tail ends the range with a short block, and a file that ends on a
// block boundary inside the range fails in both modes alike.
TEST_F(FileHash, LongRangesMatchMd5sumPerBlockInBothModes) {
  make(3 * 1024 * 1024 + 100, 8);
  const auto expected = block_md5s(0, 4 * 1024 * 1024, 65536);
  // 3 MiB make 48 blocks of 65536 bytes, and the 100 extra bytes are the 49th.
  ASSERT_EQ(expected.size(), 49u);
  for (bool parallel : {true, false}) {
    SCOPED_TRACE(parallel);
    auto h = open(FILE_HASH_PMD5, 65536, parallel);
    ASSERT_EQ(file_hash_cal(h.get(), 0, 4 * 1024 * 1024), 0) << errp_str(&err_);
    EXPECT_EQ(records(h.get()), "pmd5 " + join(expected));
    EXPECT_EQ(digest(h.get(), FILE_HASH_PMD5), pmd5_final(expected));
  }
  make(3 * 1024 * 1024, 8);
  for (bool parallel : {true, false}) {
    SCOPED_TRACE(parallel);
    auto h = open(FILE_HASH_PMD5, 65536, parallel);
    EXPECT_EQ(file_hash_cal(h.get(), 0, 4 * 1024 * 1024), -1);
    EXPECT_EQ(err_.code, -110);
    // The failure does not stick to the context: this range ends exactly where the file does and
    // never asks for more.
    EXPECT_EQ(file_hash_cal(h.get(), 1024 * 1024, 2 * 1024 * 1024), 0) << errp_str(&err_);
  }
}

// Sequential mode feeds the running algorithms in file order: their final
// digests match the tools over the whole file.
TEST_F(FileHash, SequentialRunningDigestsMatchTools) {
  make(5 * 65536 + 12345, 3);
  auto h = open(FILE_HASH_ALL, 65536, false);
  ASSERT_NE(h, nullptr);
  // Two calls, at 0 and 262144; the second gets one full block and the 12345-byte tail. Swapping
  // them would change every running digest.
  for (int64_t off = 0; off < int64_t(data_.size()); off += 4 * 65536)
    ASSERT_EQ(file_hash_cal(h.get(), off, 4 * 65536), 0) << errp_str(&err_);
  const struct {
    uint32_t flag;
    std::string cmd;
  } tools[] = {{FILE_HASH_MD5, "md5sum"},       {FILE_HASH_SHA1, "sha1sum"},
               {FILE_HASH_SHA256, "sha256sum"}, {FILE_HASH_SHA512, "sha512sum"},
               {FILE_HASH_SM3, "openssl dgst -sm3"}, {FILE_HASH_XXH3, "xxhsum -H2"}};
  for (const auto& t : tools) {
    SCOPED_TRACE(t.cmd);
    const std::string out = run(t.cmd + " '" + path_ + "'");
    // The openssl line carries the digest behind an equals sign, while the other tools print it as
    // the first word.
    const std::string want = t.flag == FILE_HASH_SM3 ? after_equals(out) : first_word(out);
    EXPECT_EQ(digest(h.get(), t.flag), want);
  }
  // A flag word naming several algorithms gives the first enabled one.
  EXPECT_EQ(digest(h.get(), FILE_HASH_PXXH3 | FILE_HASH_SHA256), digest(h.get(), FILE_HASH_SHA256));
}

TEST_F(FileHash, StateTextContinuesToTheSameDigests) {
  make(6 * 16384 + 77, 11);
  const uint32_t flags = FILE_HASH_ALL;
  auto whole = open(flags, 16384, false);
  ASSERT_EQ(file_hash_cal(whole.get(), 0, 4 * 16384), 0);
  ASSERT_EQ(file_hash_cal(whole.get(), 4 * 16384, 4 * 16384), 0);

  auto first = open(flags, 16384, false);
  ASSERT_EQ(file_hash_cal(first.get(), 0, 4 * 16384), 0);
  std::string state(64 * 1024, '\0');
  const int n = file_hash_get_ctx(first.get(), state.data(), state.size());
  ASSERT_GT(n, 0);
  // The result is the length of the text, so this cuts off the unused zero bytes of the buffer.
  state.resize(size_t(n));
  EXPECT_NE(state.back(), '\n');
  std::istringstream lines(state);
  std::string line, names;
  while (std::getline(lines, line)) names += (names.empty() ? "" : "|") + line.substr(0, line.find(' '));
  // The first word of each line names its algorithm, so the joined names show that each enabled
  // one has saved a line, in the order of the flag text.
  EXPECT_EQ(names, file_hash_flags_text(flags));
  // The refused call must leave the buffer alone, because the same string feeds the second context
  // below.
  EXPECT_EQ(file_hash_get_ctx(first.get(), state.data(), 10), -1);  // too small

  auto second = open(flags, 16384, false, state.c_str());
  ASSERT_NE(second, nullptr);
  // This context never reads the first four blocks, so its digests can only match if the state
  // text carried everything over.
  ASSERT_EQ(file_hash_cal(second.get(), 4 * 16384, 4 * 16384), 0);
  for (const hash_algo& a : kHashAlgos) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(digest(second.get(), a.flag), digest(whole.get(), a.flag));
  }
}

TEST_F(FileHash, MalformedStateLinesLeaveFreshStates) {
  make(4096);
  log_capture logs;
  // The md5 line has too few numbers and the psha1 line is not hexadecimal. Each is logged and
  // dropped, and the open still succeeds.
  auto h = open(FILE_HASH_MD5 | FILE_HASH_PSHA1, 4096, false, "md5 1,2,3\npsha1 zz");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(file_hash_cal(h.get(), 0, 4096), 0);
  EXPECT_EQ(logs.count("pl_md5_set_ctx [1,2,3] failed"), 1);
  EXPECT_EQ(logs.count("set_sum [zz] failed"), 1);
  EXPECT_EQ(digest(h.get(), FILE_HASH_MD5), first_word(run("md5sum '" + path_ + "'")));
}

TEST_F(FileHash, PastTheEndAndTooLongRanges) {
  make(10000);
  for (bool parallel : {true, false}) {
    SCOPED_TRACE(parallel);
    log_capture logs;
    auto h = open(FILE_HASH_PXXH3, 4096, parallel);
    ASSERT_EQ(file_hash_cal(h.get(), 0, 3 * 4096), 0);  // ends in the short last block
    const std::string list = records(h.get());
    // 10000 bytes are two blocks of 4096 and one of 1808, so three digests with two separators.
    EXPECT_EQ(std::count(list.begin(), list.end(), '|'), 2);
    EXPECT_EQ(file_hash_cal(h.get(), 10000, 4096), -1);
    EXPECT_EQ(err_.code, -110);
    EXPECT_STREQ(errp_str(&err_), "Reached the end of the file.");
    // No block count was given at open, so the first range of 3 * 4096 = 12288 bytes has set the
    // largest length, and one byte more is refused.
    EXPECT_EQ(file_hash_cal(h.get(), 0, 3 * 4096 + 1), -1);
    EXPECT_EQ(logs.count("len=12289 > max_len=12288"), 1);
    EXPECT_EQ(file_hash_cal(h.get(), 4096, 4096), 0);  // still usable
  }
}

TEST_F(FileHash, OpenChecks) {
  make(100);
  log_capture logs;
  const struct {
    uint32_t flags;
    uint32_t bs;
    int32_t count;
    int32_t code;
  } cases[] = {{0x1000, 4096, 0, -37}, {0, 4096, 0, -2}, {FILE_HASH_MD5, 4096, -1, -2}, {FILE_HASH_MD5, 0, 0, -2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    file_hash_param p;
    p.flags = c.flags;
    p.block_size = c.bs;
    p.block_count = c.count;
    p.user = file_.get();
    EXPECT_EQ(file_hash_open(&p, &err_), nullptr);
    EXPECT_EQ(err_.code, c.code);
  }
  EXPECT_EQ(logs.count("flag=0x1000"), 1);
  // A block count sets the buffer up at open.
  file_hash_param p;
  p.flags = FILE_HASH_PMD5;
  p.block_size = 64;
  p.block_count = 2;
  p.user = file_.get();
  hash_ptr h(file_hash_open(&p, &err_));
  ASSERT_NE(h, nullptr);
  // Two blocks of 64 bytes allow 128, so 129 is refused although no range has been hashed yet.
  EXPECT_EQ(file_hash_cal(h.get(), 0, 129), -1);
  EXPECT_EQ(file_hash_cal(h.get(), 0, 128), 0);
}

TEST(FileHashFlags, NamesAndText) {
  // Unknown names are skipped as long as one name is known; with none left the result is -1.
  EXPECT_EQ(file_hash_flags("md5,foo,psha256"), 0x21);
  EXPECT_EQ(file_hash_flags("foo"), -1);
  EXPECT_EQ(file_hash_flags(""), -1);
  EXPECT_EQ(file_hash_flags("pxxh3,sm3"), 0x900);
  EXPECT_EQ(file_hash_flags_text(0xFFF),
            "md5|sha1|sha256|sha512|sm3|xxh3|pmd5|psha1|psha256|psha512|psm3|pxxh3");
  // The names follow a fixed order, not the bit order: 0x21 has bits 0 and 5 set, yet it gives the
  // first and the ninth name of the full list.
  EXPECT_EQ(file_hash_flags_text(0x21), "md5|psha256");
}

// A custom read procedure that fails after some bytes; its error procedure
// supplies the code.
struct failing_file {
  const std::vector<uint8_t>* data;
  int64_t fail_at;
};

int64_t failing_read(void* user, void* buf, int64_t len, int64_t off) {
  auto* f = static_cast<failing_file*>(user);
  if (off >= f->fail_at) return -1;
  // A read that crosses fail_at is cut short there, and only the next one fails, so the caller
  // meets a partial read before the error.
  const int64_t n = std::min<int64_t>(len, f->fail_at - off);
  std::memcpy(buf, f->data->data() + off, size_t(n));
  return n;
}

void failing_error(void*, errp* e) { ERRP_SET(e, -250, "device gone"); }

TEST(FileHashRead, ErrorProcedureFillsTheCode) {
  const auto data = random_bytes(8 * 1024 * 1024, 2);
  // Fails at 5 MiB: the range from 0 to 4 MiB succeeds, and the one from 4 to 8 MiB breaks off
  // after its first MiB.
  failing_file f{&data, 5 * 1024 * 1024};
  for (bool parallel : {true, false}) {
    SCOPED_TRACE(parallel);
    errp err;
    file_hash_param p;
    p.flags = FILE_HASH_PSHA256 | FILE_HASH_SHA256;
    p.user = &f;
    p.read = failing_read;
    p.error = failing_error;
    p.block_size = 65536;
    p.parallel = parallel;
    hash_ptr h(file_hash_open(&p, &err));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(file_hash_cal(h.get(), 0, 4 * 1024 * 1024), 0);
    EXPECT_EQ(file_hash_cal(h.get(), 4 * 1024 * 1024, 4 * 1024 * 1024), -1);
    EXPECT_EQ(err.code, -250);
    EXPECT_STREQ(errp_str(&err), "device gone");
    EXPECT_EQ(file_hash_cal(h.get(), 0, 4 * 1024 * 1024), 0);
  }
}

int64_t memory_read(void* user, void* buf, int64_t len, int64_t off) {
  auto* d = static_cast<const std::vector<uint8_t>*>(user);
  // 0 marks the end of the data, unlike the -1 of a failed read.
  if (off >= int64_t(d->size())) return 0;
  const int64_t n = std::min<int64_t>(len, int64_t(d->size()) - off);
  std::memcpy(buf, d->data() + off, size_t(n));
  return n;
}

// Memory the read hands out only once the test opens the gate, so a hash
// cannot finish before its limit however the threads are scheduled.
struct gated_memory {
  const std::vector<uint8_t>* data;
  // Atomic because pool threads poll it while the test thread sets it.
  std::atomic<bool> open{false};
};

int64_t gated_read(void* user, void* buf, int64_t len, int64_t off) {
  auto* g = static_cast<gated_memory*>(user);
  while (!g->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The const_cast only serves the void* parameter; memory_read turns it back into a pointer to
  // const and does not write.
  return memory_read(const_cast<std::vector<uint8_t>*>(g->data), buf, len, off);
}

// Reads held back past a 1 ms limit time the hash out; once the pool is idle
// again the context works with the same pool.
TEST(FileHashRead, TimeoutThenRecovery) {
  const auto data = random_bytes(16 * 1024 * 1024, 4);
  gated_memory gate{&data};
  thread_pool_param tp;
  tp.workers = 2;
  tp.name = "t_pool";
  thread_pool* pool = thread_pool_init(tp);
  ASSERT_NE(pool, nullptr);
  errp err;
  file_hash_param p;
  p.flags = FILE_HASH_PSHA512;
  p.user = &gate;
  p.read = gated_read;
  // 16 MiB of data give two blocks, one for each worker of the pool.
  p.block_size = 8 * 1024 * 1024;
  p.parallel = true;
  p.pool = pool;
  p.timeout_ms = 1;
  {
    hash_ptr h(file_hash_open(&p, &err));
    ASSERT_NE(h, nullptr);
    // The gate is still shut, so no read can return and the 1 ms limit is sure to pass first.
    EXPECT_EQ(file_hash_cal(h.get(), 0, uint32_t(data.size())), -1);
    EXPECT_EQ(err.code, -40);
    gate.open.store(true);
    // Reads that were held back still use the buffers of h, so the pool has to be idle before the
    // scope closes the context. The gate must open first, or this wait could not end.
    ASSERT_EQ(thread_pool_wait_idle(pool, 60000), 0);
  }
  // 0 takes the limit away, so hashing 16 MiB may last as long as it needs.
  p.timeout_ms = 0;
  {
    hash_ptr h(file_hash_open(&p, &err));
    ASSERT_EQ(file_hash_cal(h.get(), 0, uint32_t(data.size())), 0) << errp_str(&err);
  }
  // The contexts only borrow the pool. Both have been closed by their scopes at this point, so the
  // test can end it.
  thread_ctx_exit(pool);
}

}  // namespace
