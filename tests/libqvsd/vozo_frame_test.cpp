// Frames over the memory loopback and over a socket pair: what is sent is
// received; a bad magic, a short header, a short body and a body length
// below 4 are refused with their own status.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "libnet/net_conn.h"
#include "libqvsd/blob_buf.h"
#include "libqvsd/blobmsg.h"
#include "libqvsd/vozo_frame.h"

namespace {

// Passes frames through vozo_send_request, or raw bytes through net_write, and checks what
// vozo_recv_request_len makes of them: status, length, and the channel's buffer and error text. On
// the memory loopback a connection reads back what was written to it, so one thread plays both
// sides, and the write has to come first because an empty loopback times out. The channel points
// at the connection beside it, so a mem_chan must not be copied or moved. The socket pair tests
// use two separate ends for blocking, timeouts and closing.
struct mem_chan {
  net_conn conn;
  vozo_chan ch;
  mem_chan() {
    net_mem_open(&conn);
    ch.conn = &conn;
  }
};

TEST(VozoFrameTest, SendThenReceiveOverTheLoopback) {
  mem_chan m;
  m.ch.proto = 2;
  blob_buf b;
  b.add_i32("errno", 0);
  b.add_string("errno_str", "fine");
  ASSERT_EQ(vozo_send_request(&m.ch, 10, b.data(), b.len()), VOZO_OK);
  int len = 0;
  ASSERT_EQ(vozo_recv_request_len(&m.ch, &len), VOZO_OK) << m.ch.err.msg;
  EXPECT_EQ(len, b.len());
  EXPECT_EQ(m.ch.peer_proto, 2);
  EXPECT_EQ(m.ch.recv_cmd, 10);
  EXPECT_EQ(m.ch.last_cmd, 10);
  EXPECT_EQ(std::memcmp(m.ch.rbuf.data(), b.data(), len), 0);
}

TEST(VozoFrameTest, BufferGrowsOnlyForLargerFrames) {
  mem_chan m;
  blob_buf big;
  std::string data(5000, 'x');
  big.add_binary("data", data.data(), data.size());
  vozo_send_request(&m.ch, 1, big.data(), big.len());
  int len = 0;
  ASSERT_EQ(vozo_recv_request_len(&m.ch, &len), VOZO_OK);
  // Taken after the 5000-byte frame. The small frame must land in the same storage without
  // shrinking it, so receiving a frame overwrites the bytes of the one before.
  const uint8_t* before = m.ch.rbuf.data();
  size_t cap = m.ch.rbuf.size();
  blob_buf small;
  small.add_i32("errno", 0);
  vozo_send_request(&m.ch, 1, small.data(), small.len());
  ASSERT_EQ(vozo_recv_request_len(&m.ch, &len), VOZO_OK);
  EXPECT_EQ(m.ch.rbuf.data(), before);
  EXPECT_EQ(m.ch.rbuf.size(), cap);
}

TEST(VozoFrameTest, SendRefusesABodyBelowFourBytes) {
  mem_chan m;
  const uint8_t three[3] = {0, 0, 0};
  EXPECT_EQ(vozo_send_request(&m.ch, 1, three, 3), VOZO_DATA_LEN_ERR);
}

// Raw bytes in the loopback; the status and the message of the refusal.
struct bad_frame {
  const char* what;
  std::vector<uint8_t> bytes;
  int status;
  const char* message;
};

TEST(VozoFrameTest, MalformedFramesAreRefused) {
  // The header has 8 bytes, and the length at its end counts the last four of them. A length of 12
  // therefore leaves 8 bytes to read, of which the short body supplies 2, and a length of 3 cannot
  // even cover those four.
  const bad_frame cases[] = {
      {"second magic byte wrong", {'Q', 'X', 1, 0, 0x02, 0, 0, 4}, VOZO_NET_DATA_ERR, "magic 51 58"},
      {"first magic byte wrong", {'X', 'V', 1, 0, 0x02, 0, 0, 4}, VOZO_NET_DATA_ERR, "magic 58 56"},
      {"short header", {'Q', 'V', 1}, VOZO_DATA_LEN_ERR, "frame header: 3 of 8 bytes"},
      {"body length below 4", {'Q', 'V', 1, 0, 0x02, 0, 0, 3}, VOZO_DATA_LEN_ERR, "shorter than 4 bytes"},
      {"short body", {'Q', 'V', 1, 0, 0x02, 0, 0, 12, 0, 0}, VOZO_DATA_LEN_ERR, "frame body: 2 of 8 bytes"},
      {"nothing at all", {}, VOZO_TIMEOUT_ERR, "time-out"},
  };
  for (const bad_frame& c : cases) {
    SCOPED_TRACE(c.what);
    mem_chan m;
    // The empty row writes nothing and must end as a timeout, while a header cut off after 3 bytes
    // is a length error.
    if (!c.bytes.empty()) net_write(&m.conn, c.bytes.data(), static_cast<int>(c.bytes.size()));
    // Starts at -1 so that the 0 expected below proves the length is reset on failure.
    int len = -1;
    EXPECT_EQ(vozo_recv_request_len(&m.ch, &len), c.status);
    EXPECT_EQ(len, 0);
    EXPECT_NE(m.ch.err.msg.find(c.message), std::string::npos) << m.ch.err.msg;
  }
}

TEST(VozoFrameTest, StatusTexts) {
  EXPECT_STREQ(vozo_status_str(0), "ok");
  EXPECT_STREQ(vozo_status_str(4), "vozo srv error");
  EXPECT_STREQ(vozo_status_str(8), "data len error");
  EXPECT_STREQ(vozo_status_str(99), "unkown error");
}

class SocketPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    net_sock_attach(&a_, sv[0], 2000);
    // This end gets the shorter timeout, which keeps the test that waits for the rest of a frame
    // quick.
    net_sock_attach(&b_, sv[1], 300);
    ca_.conn = &a_;
    cb_.conn = &b_;
  }
  net_conn a_, b_;
  vozo_chan ca_, cb_;
};

TEST_F(SocketPairTest, LargeFrameCrossesTheSocket) {
  blob_buf b;
  std::string data(3 << 20, 'z');
  b.add_binary("data", data.data(), data.size());
  // 3 MiB is more than the socket buffers are expected to hold, so the sender blocks until the
  // other end reads; sending and receiving on one thread would stall.
  std::thread t([&] { vozo_send_request(&ca_, 13, b.data(), b.len()); });
  // A loaded machine could pause for longer than the 300 ms set by the fixture.
  b_.timeout_ms = 5000;
  int len = 0;
  EXPECT_EQ(vozo_recv_request_len(&cb_, &len), VOZO_OK) << cb_.err.msg;
  t.join();
  EXPECT_EQ(len, b.len());
}

TEST_F(SocketPairTest, HalfAFrameTimesOut) {
  // Six of the 8 header bytes arrive and the peer stays open. Running out of time inside a frame
  // is a length error, not the timeout status given when nothing came.
  const uint8_t half[6] = {'Q', 'V', 1, 0, 0x02, 0};
  net_write(&a_, half, sizeof half);
  int len = 0;
  EXPECT_EQ(vozo_recv_request_len(&cb_, &len), VOZO_DATA_LEN_ERR);
}

TEST_F(SocketPairTest, PeerCloseIsANetError) {
  net_close(&a_);
  int len = 0;
  EXPECT_EQ(vozo_recv_request_len(&cb_, &len), VOZO_NET_ERR);
  EXPECT_EQ(net_read(&b_, &len, 1), -1);  // closed is sticky
  EXPECT_EQ(b_.err.code, VERR_NET_CONN_RESET_NET);
}

TEST_F(SocketPairTest, AFailedSendShowsUpAtTheNextReceive) {
  net_close(&b_);
  blob_buf b;
  std::string data(1 << 20, 'w');  // more than the socket buffers hold
  b.add_binary("data", data.data(), data.size());
  // VOZO_OK from a send does not mean that the frame was delivered: a broken connection is
  // reported by the next receive, so callers have to check there.
  EXPECT_EQ(vozo_send_request(&ca_, 13, b.data(), b.len()), VOZO_OK);
  int len = 0;
  EXPECT_EQ(vozo_recv_request_len(&ca_, &len), VOZO_NET_ERR);
}

}  // namespace
