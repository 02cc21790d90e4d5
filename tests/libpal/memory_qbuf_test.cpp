// Record queue: the five read modes, pending records, waiting, many writers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm_test_log.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/qbuf.h"

namespace {

// Checks a record queue by writing records and comparing what each read mode gives back, byte for
// byte. The fixture makes a queue for each test and releases it afterwards; its helpers turn the
// raw calls into string operations and fail the test on an error code. A record too big for a read
// is held over as pending, so the statements within a test depend on their order. Tests about
// capacity and threads make a bounded queue of their own.
class QbufTest : public ::testing::Test {
 protected:
  comm_test_log log;
  qbuf* h = qbuf_init();

  void TearDown() override { qbuf_exit(h); }
  // The assertion ends only this helper, so a test goes on after a failed write. An empty string
  // makes a real record of length 0.
  void write(const std::string& s) { ASSERT_EQ(qbuf_write(h, s.data(), static_cast<uint32_t>(s.size())), 0); }
  // The '#' filling makes bytes that were counted but not copied show up in a comparison. A
  // negative result is reported here and then returned as "", the same value as a read that found
  // nothing.
  std::string read(int mode, uint32_t len, int64_t ms = 0, const qbuf_proc& proc = {}, int* end = nullptr) {
    std::string buf(len, '#');
    int n = qbuf_read(h, buf.data(), len, mode, ms, proc, end);
    EXPECT_GE(n, 0);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
  }
  // Builds what mode 0 should deliver: a 4-byte length in the machine's byte order, then the data,
  // so "abc" becomes 7 bytes.
  static std::string framed(const std::string& s) {
    uint32_t len = static_cast<uint32_t>(s.size());
    return std::string(reinterpret_cast<const char*>(&len), 4) + s;
  }
};

TEST_F(QbufTest, Mode0CopiesWholeFramedRecordsWhileTheyFit) {
  write("abc");
  write("");
  write("defgh");
  write("ij");
  // 7 + 4 + 9 bytes fit in 21; the fourth record (6 bytes) does not.
  EXPECT_EQ(read(QBUF_READ_RECORDS, 21), framed("abc") + framed("") + framed("defgh"));
  EXPECT_EQ(log.count("len must >= blen"), 0);  // not the first record of the call
  EXPECT_EQ(read(QBUF_READ_RECORDS, 100), framed("ij"));
  // The count must reach zero only after the record held over from the first read has been
  // delivered too.
  EXPECT_EQ(qbuf_count(h), 0u);
}

TEST_F(QbufTest, Mode1CopiesTheDataOfOneRecord) {
  write("one");
  write("two");
  EXPECT_EQ(read(QBUF_READ_ONE, 100), "one");
  EXPECT_EQ(read(QBUF_READ_ONE, 100), "two");
  EXPECT_EQ(read(QBUF_READ_ONE, 100), "");
}

TEST_F(QbufTest, Mode2HandsEveryRecordToTheProcedure) {
  write("pending one, too long for the buffer");
  // The 4-byte buffer is too small, so this record becomes pending and must reach the procedure
  // ahead of "b" and "cc", which are written later.
  EXPECT_EQ(read(QBUF_READ_ONE, 4), "");  // stays pending
  write("b");
  write("cc");
  std::vector<std::string> seen;
  // This mode copies nothing into a buffer, so null and 0 are accepted, and the result is 0 rather
  // than a record or byte count.
  EXPECT_EQ(qbuf_read(h, nullptr, 0, QBUF_READ_EACH, 0,
                      [&](const char* data, uint32_t len) {
                        seen.emplace_back(data, len);
                        return 0;
                      }),
            0);
  EXPECT_EQ(seen, (std::vector<std::string>{"pending one, too long for the buffer", "b", "cc"}));
  EXPECT_EQ(read(QBUF_READ_ONE, 100), "");
}

TEST_F(QbufTest, Mode3ConcatenatesDataAndStopsAfterTheEndRecord) {
  for (const char* r : {"F a\n", "F b\n", "\r0", "F c\n"}) write(r);
  int end = 0;
  auto is_end = [](const char* data, uint32_t len) { return len > 0 && data[0] == '\r' ? 1 : 0; };
  EXPECT_EQ(read(QBUF_READ_DATA, 100, 0, is_end, &end), std::string("F a\nF b\n\r0"));
  EXPECT_EQ(end, 1);
  // Cleared by hand, so a 1 after the next read could come only from that read.
  end = 0;
  EXPECT_EQ(read(QBUF_READ_DATA, 100, 0, is_end, &end), "F c\n");
  EXPECT_EQ(end, 0);
}

TEST_F(QbufTest, RecordLargerThanTheBufferStaysFirstForTheNextRead) {
  write("0123456789");
  write("x");
  EXPECT_EQ(read(QBUF_READ_DATA, 4), "");
  EXPECT_EQ(log.count("len=4 blen=10 len must >= blen"), 1);
  EXPECT_EQ(log.level_of("len must >= blen"), LOG2_ERR);
  // A length equal to the record's 10 bytes is enough, and "x" has not overtaken the held record.
  EXPECT_EQ(read(QBUF_READ_DATA, 10), "0123456789");
  EXPECT_EQ(read(QBUF_READ_DATA, 10), "x");
}

TEST_F(QbufTest, Mode4SplitsABatchOfLinesAtTheLastLineThatFits) {
  auto is_end = [](const char* d, uint32_t n) { return n > 0 && d[0] == '\r' ? 1 : 0; };
  int end = 0;
  // The lines take 4, 5 and 6 bytes. With room for 12, the first two (9 bytes) go out and the
  // third would make 15, so it is kept.
  write("F a\nF bb\nF ccc\n");
  write("\r0");
  EXPECT_EQ(read(QBUF_READ_LINES, 12, 0, is_end, &end), "F a\nF bb\n");
  EXPECT_EQ(end, 0);
  // The rest of the batch comes first, then the end record stops the read.
  EXPECT_EQ(read(QBUF_READ_LINES, 12, 0, is_end, &end), std::string("F ccc\n\r0"));
  EXPECT_EQ(end, 1);
  // A single line longer than the buffer is never cut: it waits for a
  // bigger buffer.
  write("0123456789\n");
  EXPECT_EQ(read(QBUF_READ_LINES, 8), "");
  EXPECT_EQ(log.count("len=8 blen=11 len must >= blen"), 1);
  EXPECT_EQ(read(QBUF_READ_LINES, 11), "0123456789\n");
}

TEST_F(QbufTest, FirstRecordIsWaitedForAndLaterOnesAreNot) {
  int64_t start = os_clock_ms();
  EXPECT_EQ(read(QBUF_READ_DATA, 10, 30), "");
  // One millisecond less than the wait is allowed, because both clock readings are cut to whole
  // milliseconds.
  EXPECT_GE(os_clock_ms() - start, 29);
  std::thread writer([&] {
    os_sleep_ms(30);
    qbuf_write(h, "late", 4);
  });
  EXPECT_EQ(read(QBUF_READ_DATA, 10, 5000), "late");
  writer.join();
}

TEST_F(QbufTest, FullQbufRefusesAWriteAfterItsWait) {
  qbuf* small = qbuf_init(2);
  EXPECT_EQ(qbuf_write(small, "a", 1), 0);
  EXPECT_EQ(qbuf_write_timeout(small, "b", 1, 0), 0);
  // Both places are taken, so this write waits and fails; the one-byte read below frees a place
  // and the same write then succeeds.
  EXPECT_EQ(qbuf_write_timeout(small, "c", 1, 20), -1);
  char buf[4];
  EXPECT_EQ(qbuf_read(small, buf, sizeof buf, QBUF_READ_ONE, 0), 1);
  EXPECT_EQ(qbuf_write_timeout(small, "c", 1, 20), 0);
  qbuf_exit(small);  // frees the records left (checked by the leak sanitizer)
}

TEST_F(QbufTest, BadArgumentsFail) {
  char buf[8];
  EXPECT_EQ(qbuf_read(nullptr, buf, sizeof buf, QBUF_READ_ONE, 0), -1);
  EXPECT_EQ(qbuf_read(h, buf, sizeof buf, 5, 0), -1);
  EXPECT_EQ(qbuf_read(h, buf, sizeof buf, QBUF_READ_EACH, 0), -1);
  EXPECT_EQ(qbuf_write(nullptr, "a", 1), -1);
  // Each of the four refused calls above logs exactly one failed check.
  EXPECT_EQ(log.count("chk_assert failed"), 4);
}

// Three writers feed one reader through a small qbuf; the reader drains it in
// mode 0 with a buffer that holds only a few records. Every record must come
// out once, each writer's in its order.
TEST_F(QbufTest, ManyWritersOneReaderLoseAndReorderNothing) {
  // Room for 16 records against 30000 written makes the writers run into a full queue.
  qbuf* q = qbuf_init(16);
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 10000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([q, w] {
      for (int s = 0; s < kPerWriter; ++s) {
        std::string rec = std::to_string(w) + ":" + std::to_string(s);
        ASSERT_EQ(qbuf_write_timeout(q, rec.data(), static_cast<uint32_t>(rec.size()), -1), 0);
      }
    });
  }
  std::vector<int> next(kWriters, 0);
  int received = 0;
  // The longest record, such as "2:9999", takes 4 + 6 = 10 bytes, so at least four fit and a
  // single one is never too big.
  std::vector<char> buf(40);
  while (received < kWriters * kPerWriter) {
    int n = qbuf_read(q, buf.data(), static_cast<uint32_t>(buf.size()), QBUF_READ_RECORDS, 5000);
    ASSERT_GT(n, 0) << "lost records after " << received;
    for (int pos = 0; pos < n;) {
      uint32_t len;
      // Lengths start at offsets such as 7, so they are copied out rather than read through a
      // possibly misaligned pointer.
      memcpy(&len, &buf[pos], 4);
      std::string rec(&buf[pos + 4], len);
      pos += 4 + static_cast<int>(len);
      int w = std::stoi(rec.substr(0, rec.find(':')));
      int s = std::stoi(rec.substr(rec.find(':') + 1));
      // Order is checked per writer, since the mix between writers is not fixed. A lost, repeated
      // or swapped record breaks the equality.
      ASSERT_EQ(s, next[w]) << "writer " << w;
      ++next[w];
      ++received;
    }
  }
  for (auto& t : writers) t.join();
  qbuf_exit(q);
}

}  // namespace

namespace {

// A byte bound: a writer waits while its record would take the queued data
// (the pending record included) over the bound, goes on as the reader takes
// records, always gets a record in when the queue is empty, and is woken
// by qbuf_shut, which refuses further records but leaves the queued ones.
TEST(QbufBytes, WritersWaitForRoomAndShutEndsTheWait) {
  comm_test_log log;
  qbuf* h = qbuf_init(0, 10);
  ASSERT_NE(h, nullptr);
  const std::string six(6, 'a'), twelve(12, 'b');
  ASSERT_EQ(qbuf_write(h, six.data(), 6), 0);
  EXPECT_EQ(qbuf_write(h, six.data(), 6), -1) << "12 bytes over a bound of 10";
  EXPECT_EQ(qbuf_bytes(h), 6u);
  // The pending record still counts until it is read whole.
  char buf[16];
  EXPECT_EQ(qbuf_read(h, buf, 4, QBUF_READ_ONE, 0), 0);
  EXPECT_EQ(qbuf_write_timeout(h, six.data(), 6, 50), -1);
  std::thread writer([&] { EXPECT_EQ(qbuf_write_timeout(h, six.data(), 6, 5000), 0); });
  usleep(50 * 1000);
  EXPECT_EQ(qbuf_count(h), 0u) << "the writer went over the bound";
  EXPECT_EQ(qbuf_read(h, buf, sizeof buf, QBUF_READ_ONE, 0), 6);
  writer.join();
  EXPECT_EQ(qbuf_read(h, buf, sizeof buf, QBUF_READ_ONE, 1000), 6);
  EXPECT_EQ(qbuf_bytes(h), 0u);
  // A record larger than the bound goes into an empty queue.
  ASSERT_EQ(qbuf_write(h, twelve.data(), 12), 0);
  const int64_t start = os_clock_ms();
  std::thread waiting([&] { EXPECT_EQ(qbuf_write_timeout(h, six.data(), 6, -1), -1); });
  usleep(50 * 1000);
  qbuf_shut(h);
  waiting.join();
  EXPECT_LT(os_clock_ms() - start, 2000);
  EXPECT_EQ(qbuf_read(h, buf, sizeof buf, QBUF_READ_ONE, 0), 12) << "queued records stay readable";
  EXPECT_EQ(qbuf_write(h, six.data(), 0), -1);
  qbuf_exit(h);
}

}  // namespace
