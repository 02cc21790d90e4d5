// Ring of fixed-size slots: dropping, length widths, read modes, threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm_test_log.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/rbuf.h"

namespace {

// Checks a ring of fixed-size slots that overwrites its oldest records when full, or makes the
// writer wait, depending on the write call. Tests first choose the ring's shape with make, then
// write short strings and compare the data, the slot numbers and the counters that come back.
// Sizes are picked so that limits fall on small numbers, since reads stop according to slot or
// block size and not the next record's real length. The last test runs a waiting writer against a
// reader.
class RbufTest : public ::testing::Test {
 protected:
  comm_test_log log;
  rbuf* h = nullptr;

  void TearDown() override { rbuf_exit(h); }
  // A ring of `slots` slots for blocks of `block_size` bytes (2-byte lengths).
  void make(uint32_t slots, uint32_t block_size) {
    // The total counts the 2 length bytes of every slot: make(4, 8) asks for 4 * 10 = 40 bytes.
    h = rbuf_init(slots * (block_size + 2), block_size);
    ASSERT_NE(h, nullptr);
  }
  void write(const std::string& s) { ASSERT_EQ(rbuf_write(h, s.data(), static_cast<uint32_t>(s.size())), 0); }
  std::string read(int mode, uint32_t len, int64_t ms = 0) {
    std::string buf(len, '#');
    int n = rbuf_read(h, buf.data(), len, mode, ms);
    EXPECT_GE(n, 0);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
  }
};

TEST_F(RbufTest, FullRingDropsTheOldestRecords) {
  make(4, 8);
  for (int i = 1; i <= 6; ++i) write("rec" + std::to_string(i));
  EXPECT_EQ(rbuf_get_drop_count(h), 2u);
  EXPECT_EQ(read(RBUF_READ_DATA, 100), "rec3rec4rec5rec6");
  rbuf_stat st;
  ASSERT_EQ(rbuf_stats(h, &st), 0);
  EXPECT_EQ(st.written_records, 6u);
  // Byte counters cover data without the length fields: six records of 4 bytes give 24, of which 8
  // were dropped and 16 read.
  EXPECT_EQ(st.written_bytes, 24u);
  EXPECT_EQ(st.dropped_records, 2u);
  EXPECT_EQ(st.dropped_bytes, 8u);
  EXPECT_EQ(st.read_bytes, 16u);
  EXPECT_EQ(st.held_records, 0u);
  EXPECT_EQ(rbuf_held_bytes(h), 0u);
}

TEST_F(RbufTest, LengthFieldsAreTwoBytesBelow64KiBAndFourFrom64KiB) {
  const struct {
    uint32_t block_size, bs_byte;
  } cases[] = {{65535, 2}, {65536, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block_size);
    // Room for exactly two slots, the smallest ring that is accepted.
    rbuf* r = rbuf_init(2 * (c.block_size + c.bs_byte), c.block_size);
    ASSERT_NE(r, nullptr);
    rbuf_stat st;
    rbuf_stats(r, &st);
    EXPECT_EQ(st.bs_byte, c.bs_byte);
    EXPECT_EQ(st.slot_size, c.block_size + c.bs_byte);
    EXPECT_EQ(st.capacity, 2u);
    std::string big(c.block_size, 'z');
    // A different first byte makes data that starts at the wrong offset visible, which a run of
    // equal letters could hide.
    big[0] = 'A';
    ASSERT_EQ(rbuf_write(r, big.data(), c.block_size), 0);
    std::string out(st.slot_size, '\0');
    ASSERT_EQ(rbuf_read(r, out.data(), st.slot_size, RBUF_READ_RECORDS, 0), static_cast<int>(st.slot_size));
    // Little-endian length, then the data.
    uint32_t len = 0;
    // The unsigned char cast keeps bytes of 0x80 and above from being sign-extended. For 65536 the
    // bytes 0, 0, 1, 0 give 1 << 16.
    for (uint32_t i = 0; i < c.bs_byte; ++i) len |= static_cast<uint32_t>(static_cast<unsigned char>(out[i])) << (8 * i);
    EXPECT_EQ(len, c.block_size);
    EXPECT_EQ(out.substr(c.bs_byte), big);
    rbuf_exit(r);
  }
}

TEST_F(RbufTest, Mode0CopiesLengthAndDataWhileAWholeSlotFits) {
  make(8, 6);  // slot = 8 bytes
  write("ab");
  write("cdef");
  write("g");
  // 17 bytes: room for two records; after them 17 - 4 - 6 = 7 < 8 stops.
  EXPECT_EQ(read(RBUF_READ_RECORDS, 17), std::string("\x02\0ab\x04\0cdef", 10));
  // The record needs only 3 bytes, yet the read must offer a whole slot of 8. The explicit string
  // length is needed because the literal contains a zero byte.
  EXPECT_EQ(read(RBUF_READ_RECORDS, 8), std::string("\x01\0g", 3));
}

TEST_F(RbufTest, Mode1TakesOneRecordAndMode3WhileABlockFits) {
  make(8, 6);
  write("one");
  write("two");
  write("three");
  EXPECT_EQ(read(RBUF_READ_ONE, 6), "one");
  // Mode 3 takes another record only while a whole block (6 bytes) still fits.
  EXPECT_EQ(read(RBUF_READ_DATA, 8), "two");
  // The previous read had 8 - 3 = 5 bytes left and stopped, although "three" would have fitted.
  // With 11 bytes, 11 - 5 = 6 remain, so "four" is taken as well.
  write("four");
  EXPECT_EQ(read(RBUF_READ_DATA, 11), "threefour");
}

TEST_F(RbufTest, Mode2HandsEveryRecordWithItsSlotToTheProcedure) {
  make(3, 6);
  for (const char* r : {"a", "bb", "ccc", "dddd"}) write(r);  // "a" is dropped
  std::vector<std::string> seen;
  std::vector<uint32_t> slots;
  EXPECT_EQ(rbuf_read(h, nullptr, 0, RBUF_READ_EACH, 0,
                      [&](const char* data, uint32_t len, uint32_t slot, uint32_t bs_byte) {
                        seen.emplace_back(data, len);
                        slots.push_back(slot);
                        EXPECT_EQ(bs_byte, 2u);
                      }),
            0);
  EXPECT_EQ(seen, (std::vector<std::string>{"bb", "ccc", "dddd"}));
  // "a" went into slot 0, "bb" into 1 and "ccc" into 2; "dddd" wrapped round and replaced "a" in
  // slot 0, so the oldest record left is in slot 1.
  EXPECT_EQ(slots, (std::vector<uint32_t>{1, 2, 0}));
}

TEST_F(RbufTest, InitAndSizeChecksLogUnderBsv) {
  const struct {
    uint32_t all_size, block_size;
    const char* line;
  } cases[] = {
      {2, 8, "expr[all_size>2]: chk_assert failed\n"},
      {100, 2, "expr[block_size>2 && block_size<=UINT16_MAX]: chk_assert failed\n"},
      {19, 8, "MaxQueueSize=1 <2 error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Emptied for each case, so the single line counted below belongs to this call. In the last
    // case 19 bytes hold only one slot of 10.
    log.clear();
    EXPECT_EQ(rbuf_init(c.all_size, c.block_size), nullptr);
    EXPECT_EQ(log.count(c.line, "bsv"), 1);
  }
  make(4, 8);
  log.clear();
  char buf[64];
  // BlockSize in the logged checks is the whole slot, here 10 bytes. A write may therefore carry 1
  // to 8 bytes, a mode 0 read needs at least 10 and a mode 3 read at least 8.
  EXPECT_EQ(rbuf_write(h, buf, 9), -1);
  EXPECT_EQ(rbuf_write(h, buf, 0), -1);
  EXPECT_EQ(log.count("expr[size>0 && size<=ctx->BlockSize-ctx->bs_byte]: chk_assert failed\n", "bsv"), 2);
  EXPECT_EQ(rbuf_read(h, buf, 9, RBUF_READ_RECORDS, 0), -1);
  EXPECT_EQ(log.count("expr[len>=ctx->BlockSize]: chk_assert failed\n", "bsv"), 1);
  EXPECT_EQ(rbuf_read(h, buf, 7, RBUF_READ_DATA, 0), -1);
  EXPECT_EQ(log.count("expr[len+ctx->bs_byte>=ctx->BlockSize]: chk_assert failed\n", "bsv"), 1);
  rbuf_stat st;
  rbuf_stats(h, &st);
  EXPECT_EQ(st.written_records, 0u);
}

TEST_F(RbufTest, WaitingWriteAndReadGiveUpAfterTheirWaits) {
  make(3, 6);
  write("a");
  write("b");
  int64_t start = os_clock_ms();
  // The waiting write wants more than one free slot and drops nothing when it gives up. Reading
  // "a" leaves two free, and the same write then succeeds.
  EXPECT_EQ(rbuf_write_wait(h, "c", 1, 20), -1);  // only one slot free
  EXPECT_GE(os_clock_ms() - start, 19);
  EXPECT_EQ(rbuf_get_drop_count(h), 0u);
  EXPECT_EQ(read(RBUF_READ_ONE, 6), "a");
  EXPECT_EQ(rbuf_write_wait(h, "c", 1, 20), 0);
  rbuf_clear(h);
  EXPECT_EQ(rbuf_held_bytes(h), 0u);
  start = os_clock_ms();
  EXPECT_EQ(read(RBUF_READ_ONE, 6, 15), "");
  EXPECT_GE(os_clock_ms() - start, 14);
}

// A writer that waits for room and a reader draining in mode 0: nothing may
// be dropped, lost or reordered.
TEST_F(RbufTest, WaitingWriterAndReaderLoseAndReorderNothing) {
  make(8, 16);
  constexpr uint32_t kRecords = 20000;
  std::thread writer([&] {
    for (uint32_t i = 0; i < kRecords; ++i) {
      std::string rec = std::to_string(i);
      int ret;
      // A timeout only means that the reader was slow, so the same record is tried again until it
      // is accepted.
      while ((ret = rbuf_write_wait(h, rec.data(), static_cast<uint32_t>(rec.size()), 1000)) != 0) {
      }
      ASSERT_EQ(ret, 0);
    }
  });
  uint32_t next = 0;
  // Room for three full slots of 16 + 2 bytes; short records such as "19999" take 7, so more than
  // three can arrive at once.
  std::vector<char> buf(3 * 18);
  // A read may come back empty (its two waits can be woken by the signals
  // of records an earlier read already took); only a long silence means
  // the writer's records went missing.
  int64_t last_progress = os_clock_ms();
  while (next < kRecords) {
    int n = rbuf_read(h, buf.data(), static_cast<uint32_t>(buf.size()), RBUF_READ_RECORDS, 5000);
    ASSERT_GE(n, 0);
    if (n == 0) {
      // The limit is twice the wait given to a single read, so one empty read is not taken for a
      // loss.
      ASSERT_LT(os_clock_ms() - last_progress, 10000) << "lost records after " << next;
      continue;
    }
    last_progress = os_clock_ms();
    for (int pos = 0; pos < n;) {
      uint32_t len = static_cast<unsigned char>(buf[pos]) | static_cast<unsigned char>(buf[pos + 1]) << 8;
      // The text is the record's own sequence number, so one comparison catches loss, repetition
      // and wrong order.
      ASSERT_EQ(std::string(&buf[pos + 2], len), std::to_string(next));
      ++next;
      pos += 2 + static_cast<int>(len);
    }
  }
  writer.join();
  EXPECT_EQ(rbuf_get_drop_count(h), 0u);
}

}  // namespace
