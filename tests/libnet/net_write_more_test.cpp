// net_write_more: the first part of a message is held back until the rest
// is written, so a relay in between sees the message in one piece.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "libnet/net_open.h"

namespace {

TEST(NetWriteMoreTest, HeadWaitsForTheBody) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 1), 0);
  socklen_t al = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &al);
  errp e;
  const int fd = sock_tcp_connect("127.0.0.1", ntohs(a.sin_port), nullptr, &e);  // TCP_NODELAY on
  ASSERT_GE(fd, 0) << e.msg;
  const int peer = accept(l, nullptr, nullptr);
  net_conn c;
  net_sock_attach(&c, fd, 2000);

  ASSERT_EQ(net_write_more(&c, "HEAD", 4), 4);
  pollfd p{peer, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0) << "the head left alone";
  const std::string body(1000, 'b');
  ASSERT_EQ(net_write(&c, body.data(), static_cast<int>(body.size())), static_cast<int>(body.size()));
  std::string got(2000, '\0');
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  usleep(20000);
  const ssize_t n = recv(peer, got.data(), got.size(), MSG_DONTWAIT);
  EXPECT_EQ(n, 1004);
  EXPECT_EQ(got.substr(0, static_cast<size_t>(n > 0 ? n : 0)), "HEAD" + body);
  close(peer);
  close(l);
}

}  // namespace
