// TCP sockets on 127.0.0.1 for tests: a listener on a port the system
// chooses, a client connected to a port, and a port that was free when
// asked. Tests talk to nothing but loopback.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace loopback {

inline sockaddr_in addr(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A listening socket on 127.0.0.1 (SO_REUSEADDR, close-on-exec); *port gets
// the port the system chose. -1 when it cannot listen.
inline int listen_tcp(int backlog, uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = addr(0);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// A blocking socket connected to 127.0.0.1:port, or -1. `source`, when
// given, is the loopback address it connects from (e.g. "127.0.0.2"), so a
// test can play clients of several addresses.
inline int connect_tcp(int port, const char* source = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = addr(port);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (source != nullptr && (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                            bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)) {
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TCP port on 127.0.0.1 that was free at the time of asking.
inline int free_port() {
  uint16_t port = 0;
  int fd = listen_tcp(1, &port);
  if (fd < 0) return -1;
  close(fd);
  return port;
}

}  // namespace loopback
