// Batch buffer and block array.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comm_test_log.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/mbuf2.h"

namespace {

// Checks the batch buffer on one thread, then with a writer and two readers, and last the block
// array. Blocks enter by mbuf_write, or by mbuf_get_slot and then mbuf_alloc_unref, and leave by
// mbuf_read_wait, which copies, or by mbuf_peek_wait and then mbuf_release, which reads in place.
// Reading gives no room back: the capacity bounds all blocks written until mbuf_reset. Each test
// gets a fresh fixture, whose log shows which check refused a call.
class MbufTest : public ::testing::Test {
 protected:
  comm_test_log log;
};

TEST_F(MbufTest, InitChecksItsSizes) {
  // The last case passes both size checks but 10 / 11 leaves room for no block. The valid sizes
  // further down round down too: 10 / 3 gives 3 blocks.
  const struct {
    uint32_t all_size, block_size;
    const char* line;
  } cases[] = {
      {2, 1, "expr[all_size>2]: chk_assert failed\n"},
      {100, 0, "expr[block_size>0]: chk_assert failed\n"},
      {10, 11, "max_queue_size=0 <=0 error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Drops the lines of the case before, so the count of 1 belongs to this call alone.
    log.clear();
    EXPECT_EQ(mbuf_init(c.all_size, c.block_size), nullptr);
    EXPECT_EQ(log.count(c.line, "pal"), 1);
  }
  mbuf* h = mbuf_init(10, 3);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(mbuf_capacity(h), 3u);
  mbuf_exit(h);
}

TEST_F(MbufTest, CapacityBlocksPassBetweenResetsEvenWhenReadMeanwhile) {
  mbuf* h = mbuf_init(16, 4);
  ASSERT_EQ(mbuf_capacity(h), 4u);
  char buf[4];
  // Each block is read as soon as it is written, so the buffer ends up empty and yet has no slot
  // left: 16 / 4 allows four writes.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(mbuf_write(h, "abcd", 4), 0) << i;
    ASSERT_EQ(mbuf_read_wait(h, buf, sizeof buf, 0), 4);
  }
  EXPECT_EQ(mbuf_get_slot(h), nullptr);
  EXPECT_EQ(mbuf_write(h, "abcd", 4), -1);
  // Waiting does not help either, since only a reset makes room.
  EXPECT_EQ(mbuf_write_wait(h, "abcd", 4, 10), -1);
  mbuf_reset(h);
  EXPECT_EQ(mbuf_write(h, "abcd", 4), 0);
  mbuf_exit(h);
}

TEST_F(MbufTest, BlocksComeBackInOrderAndTheShortOneWithItsLength) {
  mbuf* h = mbuf_init(64, 8);
  ASSERT_EQ(mbuf_write(h, "AAAAAAAA", 8), 0);
  // Filling in place takes two steps: the slot is only memory to write to until mbuf_alloc_unref
  // hands it over with its size.
  char* slot = mbuf_get_slot(h);
  ASSERT_NE(slot, nullptr);
  memcpy(slot, "BBBBBBBB", 8);
  ASSERT_EQ(mbuf_alloc_unref(h, 8), 0);
  ASSERT_EQ(mbuf_write(h, "CCC", 3), 0);  // the last block of a range
  EXPECT_EQ(mbuf_in_use(h), 3u);
  char buf[8];
  ASSERT_EQ(mbuf_read_wait(h, buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string(buf, 8), "AAAAAAAA");
  ASSERT_EQ(mbuf_read_wait(h, buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string(buf, 8), "BBBBBBBB");
  ASSERT_EQ(mbuf_read_wait(h, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "CCC");
  EXPECT_EQ(mbuf_in_use(h), 0u);
  int64_t start = os_clock_ms();
  // An empty buffer gives 0 after the wait, not -1. The bound of 29 leaves a millisecond for clock
  // rounding.
  EXPECT_EQ(mbuf_read_wait(h, buf, sizeof buf, 30), 0);
  EXPECT_GE(os_clock_ms() - start, 29);
  mbuf_exit(h);
}

TEST_F(MbufTest, SizesOutOfRangeAreRefused) {
  mbuf* h = mbuf_init(64, 8);
  char buf[8];
  // Nine bytes exceed the block size and zero is below the range, so both calls log the same line.
  EXPECT_EQ(mbuf_write(h, "123456789", 9), -1);
  EXPECT_EQ(mbuf_alloc_unref(h, 0), -1);
  EXPECT_EQ(log.count("expr[size>0 && size<=ctx->block_size]: chk_assert failed\n"), 2);
  // The reader's buffer must hold a full block whatever is queued, so 7 bytes are refused even
  // with nothing to read.
  EXPECT_EQ(mbuf_read_wait(h, buf, 7, 0), -1);
  EXPECT_EQ(log.count("expr[len>=ctx->block_size]: chk_assert failed\n"), 1);
  EXPECT_EQ(mbuf_in_use(h), 0u);
  mbuf_exit(h);
}

TEST_F(MbufTest, PeekReadsInPlaceUntilReleased) {
  mbuf* h = mbuf_init(64, 8);
  mbuf_write(h, "first!!!", 8);
  mbuf_write(h, "2nd", 3);
  uint32_t size = 0;
  const char* p = mbuf_peek_wait(h, 0, &size);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, size), "first!!!");
  // A second peek gives the same block; only mbuf_release moves on to the next.
  EXPECT_EQ(mbuf_peek_wait(h, 0, &size), p);  // not taken yet
  EXPECT_EQ(mbuf_release(h), 0);
  p = mbuf_peek_wait(h, 0, &size);
  EXPECT_EQ(std::string(p, size), "2nd");
  EXPECT_EQ(mbuf_release(h), 0);
  EXPECT_EQ(mbuf_release(h), -1);
  EXPECT_EQ(mbuf_peek_wait(h, 0, &size), nullptr);
  mbuf_exit(h);
}

// One writer, two readers: every block is read by exactly one reader.
TEST_F(MbufTest, OneWriterTwoReadersShareEveryBlockExactlyOnce) {
  constexpr uint32_t kBlocks = 20000;
  // Room for all 20000 blocks at once, because reads free none and the writer does not wait.
  mbuf* h = mbuf_init(kBlocks * 8, 8);
  std::atomic<bool> writer_done{false};
  // One list for each reader, looked at by the main thread only after the joins, so no lock is
  // needed.
  std::vector<uint32_t> got[2];
  auto reader = [&](int r) {
    char buf[8];
    for (;;) {
      int n = mbuf_read_wait(h, buf, sizeof buf, 5);
      if (n == 0) {
        // The flag has to be tested before the count. Once it is set no block can be added, so a
        // count of 0 is final; in the other order a block could arrive between the two tests and
        // be left behind.
        if (writer_done && mbuf_in_use(h) == 0) return;
        continue;
      }
      ASSERT_EQ(n, 8);
      uint32_t v;
      memcpy(&v, buf, 4);
      uint32_t check;
      memcpy(&check, buf + 4, 4);
      // The second half is the complement of the first, so a block read half written or mixed with
      // another shows up.
      ASSERT_EQ(check, ~v);
      got[r].push_back(v);
    }
  };
  std::thread r0(reader, 0), r1(reader, 1);
  for (uint32_t i = 0; i < kBlocks; ++i) {
    char block[8];
    uint32_t inv = ~i;
    memcpy(block, &i, 4);
    memcpy(block + 4, &inv, 4);
    ASSERT_EQ(mbuf_write(h, block, 8), 0);
  }
  writer_done = true;
  r0.join();
  r1.join();
  // Blocks are taken in order, so each reader's own numbers rise, though the two lists interleave
  // freely.
  for (const auto& g : got) EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
  std::vector<uint32_t> all(got[0]);
  all.insert(all.end(), got[1].begin(), got[1].end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kBlocks);
  for (uint32_t i = 0; i < kBlocks; ++i) ASSERT_EQ(all[i], i);
  mbuf_exit(h);
}

TEST_F(MbufTest, BlockArrayHandsOutEveryBlockOnceUntilCleared) {
  mbuf2* h = mbuf2_init(10, 4);  // 3 blocks, the last partly beyond all_size
  ASSERT_NE(h, nullptr);
  // The count rounds up here, 10 / 4 to 3, unlike that of mbuf_init.
  EXPECT_EQ(mbuf2_block_count(h), 3u);
  std::set<char*> seen;
  char* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    mbuf2_block* b = mbuf2_get_block(h);
    ASSERT_NE(b, nullptr);
    if (i == 0) first = b->data;
    memset(b->data, 'a' + i, mbuf2_block_size(h));  // a block may be filled whole
    b->user[0] = static_cast<uint64_t>(i);
    seen.insert(b->data);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(mbuf2_get_block(h), nullptr);
  EXPECT_EQ(log.count("expr[ctx->alloc_idx<ctx->max_idx]: chk_assert failed\n"), 1);
  // Clearing starts again at the first block without wiping it: the 'a' and the user value 0 were
  // both stored there in the first pass.
  mbuf2_clear(h);
  mbuf2_block* again = mbuf2_get_block(h);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->data, first);
  EXPECT_EQ(again->user[0], 0u);
  EXPECT_EQ(again->data[0], 'a');
  mbuf2_free(h);
  EXPECT_EQ(mbuf2_init(0, 4), nullptr);
  EXPECT_EQ(mbuf2_init(4, 0), nullptr);
}

}  // namespace
