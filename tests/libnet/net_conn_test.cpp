// The connection handle: memory loopback, socket reads and writes with
// time-outs, cancel from another thread, and a peer that closes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "libnet/net_conn.h"
#include "libpal/basic/clock.h"

namespace {

TEST(NetMemTest, BytesComeBackInOrder) {
  net_conn c;
  net_mem_open(&c);
  char buf[16];
  EXPECT_EQ(net_read(&c, buf, 4), 0);  // empty: at once
  EXPECT_EQ(net_write(&c, "abc", 3), 3);
  EXPECT_EQ(net_write(&c, "def", 3), 3);
  ASSERT_EQ(net_read(&c, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  ASSERT_EQ(net_read(&c, buf, 16), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
}

TEST(NetMemTest, GrowsAndDropsUnreadBytesOnWriteAfterRead) {
  net_conn c;
  net_mem_open(&c);
  std::string big(10000, 'x');
  EXPECT_EQ(net_write(&c, big.data(), static_cast<int>(big.size())), 10000);
  char buf[8];
  EXPECT_EQ(net_read(&c, buf, 8), 8);
  net_write(&c, "new", 3);
  ASSERT_EQ(net_read(&c, buf, 8), 3);
  EXPECT_EQ(std::string(buf, 3), "new");
  EXPECT_EQ(net_write(&c, "", 0), 0);
}

class SockPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    net_sock_attach(&a_, sv[0], 5000);
    net_sock_attach(&b_, sv[1], 400);
  }
  net_conn a_, b_;
};

TEST_F(SockPair, ReadTimesOutWithTheCountSoFar) {
  net_write(&a_, "ab", 2);
  char buf[8];
  int64_t t0 = os_clock_ms();
  EXPECT_EQ(net_read(&b_, buf, 8), 2);
  int64_t took = os_clock_ms() - t0;
  EXPECT_GE(took, 350);
  EXPECT_LT(took, 2000);
  EXPECT_EQ(b_.err.code, VERR_TIMEOUT);
}

TEST_F(SockPair, CancelFromAnotherThreadEndsTheWaitWithinASlice) {
  b_.timeout_ms = 20000;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    b_.cancel.store(1);
  });
  char buf[4];
  int64_t t0 = os_clock_ms();
  EXPECT_EQ(net_read(&b_, buf, 4), -1);
  t.join();
  EXPECT_LT(os_clock_ms() - t0, 1000);
  EXPECT_EQ(b_.err.code, VERR_CANCELLED_BY_USER);
}

TEST_F(SockPair, StopControlEndsTheWait) {
  net_stop_ctl stop;
  b_.stop = &stop;
  b_.timeout_ms = 20000;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.stop.store(1);
  });
  char buf[4];
  EXPECT_EQ(net_read(&b_, buf, 4), -1);
  t.join();
  EXPECT_EQ(b_.err.code, VERR_CANCELLED_BY_USER);
}

TEST_F(SockPair, PeerCloseMidReadReturnsThePartAndThenFails) {
  net_write(&a_, "xyz", 3);
  net_close(&a_);
  char buf[8];
  EXPECT_EQ(net_read(&b_, buf, 8), 3);
  EXPECT_EQ(b_.closed, 1);
  EXPECT_EQ(net_read(&b_, buf, 8), -1);
  EXPECT_EQ(b_.err.code, VERR_NET_CONN_RESET_NET);
  net_reset_flags(&b_);
  EXPECT_EQ(b_.closed, 0);
}

TEST_F(SockPair, WriteToAClosedPeerFails) {
  net_close(&a_);
  std::string big(1 << 20, 'q');
  EXPECT_EQ(net_write(&b_, big.data(), static_cast<int>(big.size())), -1);
}

}  // namespace
