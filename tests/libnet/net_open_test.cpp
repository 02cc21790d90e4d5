// net_open3 and sock_tcp_connect against real sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/loopback.h"
#include "common/log_capture.h"
#include "libnet/net_open.h"
#include "libnet/net_rtt.h"

namespace {

// A listening socket on 127.0.0.1 with a system-chosen port.
struct listener {
  int fd = -1;
  uint16_t port = 0;
  listener() {
    fd = loopback::listen_tcp(4, &port);
  }
  ~listener() { close(fd); }
};

TEST(NetOpenTest, ConnectsWithNodelayAndTalks) {
  listener l;
  net_conn c;
  errp e;
  std::string url = "qvp://127.0.0.1:" + std::to_string(l.port) + "/";
  ASSERT_EQ(net_open3(&c, url.c_str(), nullptr, &e), 0) << e.msg;
  int one = 0;
  socklen_t sl = sizeof one;
  getsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, &sl);
  EXPECT_NE(one, 0);
  EXPECT_EQ(c.timeout_ms, 15000);
  int s = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  EXPECT_EQ(net_write(&c, "hi", 2), 2);
  char b[2];
  EXPECT_EQ(recv(s, b, 2, MSG_WAITALL), 2);
  close(s);
}

TEST(NetOpenTest, RefusedConnect) {
  uint16_t port;
  {
    listener l;
    port = l.port;
  }
  net_conn c;
  errp e;
  std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  EXPECT_LT(net_open3(&c, url.c_str(), nullptr, &e), 0);
  EXPECT_EQ(e.code, -461);
  EXPECT_EQ(e.msg, "connection refused");
}

TEST(NetOpenTest, RefusedUrls) {
  struct row {
    const char* url;
    int code;
    const char* msg;
  };
  const row rows[] = {
      {"ftp://127.0.0.1:21/", VERR_NOT_SUPPORTED, "unkouwn protocol"},
      {"qvp://127.0.0.1/", VERR_INVALID_PARAMETER, "needs to specify the port"},
      {"QVP://127.0.0.1:1/", VERR_NOT_SUPPORTED, "unkouwn protocol"},
      {"qvps://127.0.0.1:1/?tls_pin=12:34", VERR_INVALID_PARAMETER,
       "tls_pin is not a SHA-256 (64 hex digits, colons allowed)"},
      {"qvp://127.0.0.1:1/?proxy_url=socks://127.0.0.1:1080", VERR_INVALID_PARAMETER,
       "proxy_url=socks://host:port/: proxy protocol [socks] Unsupported"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    net_conn c;
    errp e;
    EXPECT_LT(net_open3(&c, r.url, nullptr, &e), 0);
    EXPECT_EQ(e.code, r.code);
    EXPECT_EQ(e.msg, r.msg);
  }
}

TEST(NetOpenTest, MemoryLoopbackUrl) {
  net_conn c;
  errp e;
  ASSERT_EQ(net_open3(&c, "net://mem", nullptr, &e), 0);
  EXPECT_EQ(c.type, NET_MEM_TYPE);
}

TEST(NetOpenTest, OutOfRangeTimeoutsAreFixedWithAWarning) {
  for (const char* v : {"0", "601"}) {
    SCOPED_TRACE(v);
    log_capture cap;
    listener l;
    net_conn c;
    errp e;
    std::string url = "qvp://127.0.0.1:" + std::to_string(l.port) + "/?read_timeout=" + v;
    ASSERT_EQ(net_open3(&c, url.c_str(), nullptr, &e), 0);
    EXPECT_EQ(c.timeout_ms, 15000);
    EXPECT_TRUE(cap.has(std::string("[read_timeout]=") + v)) << cap.joined();
  }
}

TEST(NetOpenTest, UnknownHostFails) {
  errp e;
  EXPECT_EQ(sock_tcp_connect("no-such-host.invalid", 1, nullptr, &e), -1);
  EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
}

TEST(NetRttTest, BlockSizeFromTheRoundTrip) {
  EXPECT_EQ(net_rtt_block_size(0.1), 0x200000);
  EXPECT_EQ(net_rtt_block_size(1.99), 0x200000);
  EXPECT_EQ(net_rtt_block_size(2.0), 0x40000);
  // A longer link keeps the size.
  EXPECT_EQ(net_rtt_block_size(80), 0x40000);
  EXPECT_EQ(net_rtt_block_size(400), 0x40000);
}

}  // namespace
