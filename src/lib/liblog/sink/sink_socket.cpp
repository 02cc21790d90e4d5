// Resolve and connect for the network log sinks.
#include "liblog/sink/sink_socket.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

// Walks the resolved addresses, IPv4 or IPv6, in list order and returns the first socket that
// connects, which the caller must close. For a datagram socket connect only fixes the peer, so
// success does not show that anyone is listening.
int sink_connect(const std::string& host, const std::string& service, int transport, bool report) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = transport == SINK_STREAM ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    if (report) fprintf(stderr, "failed to resolve name %s port %s\n", host.c_str(), service.c_str());
    return -1;
  }
  // Frees the address list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (transport == SINK_STREAM) {
      // Must be set before connect, since on Linux the send time-out also limits a blocking
      // connect; it applies to each address separately.
      timeval tv{3, 0};  // bounds connect and send
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    close(fd);
  }
  if (report) fprintf(stderr, "failed to connect to %s port %s\n", host.c_str(), service.c_str());
  return -1;
}
