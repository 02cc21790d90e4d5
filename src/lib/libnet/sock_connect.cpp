// sock_tcp_connect: non-blocking connect in 200 ms slices, so that the
// connect time-out and the stop control are honoured.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>

#include "libnet/net_open.h"
#include "libnet/proxy_connect.h"
#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/errno_text.h"

namespace {

// Opens a TCP connection to a host and port and returns a descriptor the caller owns, or -1 with
// the reason in the error context. A configured proxy takes over before any name lookup. Otherwise
// the name is resolved, a guarded socket is made and tuned, and it is connected either by one
// blocking call or by a loop that polls in slices.
constexpr const char* kTag = "net";

// Closes an fd when it goes out of scope unless released.
struct fd_guard {
  // Negative means nothing is owned, which is how release() disarms the destructor.
  int fd;
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// A zero buf_size keeps the system's buffer sizes. Failures are only logged, so the connection
// goes on without the option. It runs before connect because TCP settles its window scaling during
// the handshake.
void set_sock_opts(int fd, uint32_t buf_size) {
  if (buf_size > 0) {
    int v = static_cast<int>(buf_size);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) != 0)
      LOG2(LOG2_WARN, kTag, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", v);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) != 0)
      LOG2(LOG2_WARN, kTag, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", v);
  }
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    LOG2(LOG2_WARN, kTag, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
}

std::string addr_text(const sockaddr* sa) {
  // The "?" stays for any other address family; the IPv6 length also holds any IPv4 text.
  char host[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, host, sizeof host);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, host, sizeof host);
  return host;
}

// The connect loop of a non-blocking socket.
int connect_loop(int fd, const sockaddr* sa, socklen_t salen, const sock_cli_opts* o, errp* e) {
  const int64_t start = os_clock_ms();
  for (;;) {
    // Also reached again once poll reports the socket ready; a connect that has finished by then
    // gives 0 or EISCONN, and both mean success.
    if (connect(fd, sa, salen) == 0 || errno == EISCONN) return 0;
    if (errno != EINPROGRESS && errno != EALREADY && errno != EINTR && errno != EAGAIN) {
      // Logging may change errno, so it is saved and put back before the error context is filled
      // from it.
      int eno = errno;
      LOG2(LOG2_ERR, kTag, "os_socket_connect %s error: %s\n", addr_text(sa).c_str(), strerror(eno));
      errno = eno;
      ERRP_SET_ERRNO(e);
      return -1;
    }
    for (;;) {
      // A negative limit means none. It is tested between slices, so it can overrun: with 500 ms
      // and 200 ms slices, the tests near 0, 200 and 400 pass and the one near 600 fails.
      if (o->connect_timeout_ms >= 0 && os_clock_ms() - start >= o->connect_timeout_ms) {
        ERRP_SET(e, VERR_TIMEOUT, "connection timeout");
        return -1;
      }
      if (net_stop_requested(o->stop, NET_CONNECT_SLICE_MS)) {
        ERRP_SET(e, VERR_CANCELLED, "connection aborted");
        return -1;
      }
      pollfd pfd{fd, POLLOUT, 0};
      int r = poll(&pfd, 1, NET_CONNECT_SLICE_MS);
      if (r == 0 || (r < 0 && errno == EINTR)) continue;
      if (r < 0) {
        int eno = errno;
        LOG2(LOG2_ERR, kTag, "os_socket_wait %s error: %s\n", addr_text(sa).c_str(), strerror(eno));
        errno = eno;
        ERRP_SET_ERRNO(e);
        return -1;
      }
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      // poll also wakes for a failed connect. Reading SO_ERROR clears it, so the reports below use
      // soerr, not errno.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr == ECONNREFUSED) {
        ERRP_SET(e, -461, "connection refused");  // ECONNREFUSED's code
        return -1;
      }
      if (soerr != 0) {
        LOG2(LOG2_ERR, kTag, "os_socket_connect %s error: %s\n", addr_text(sa).c_str(), strerror(soerr));
        errp_set(e, __FILE__, __LINE__, __func__, os_verr_get(soerr), "%s", strerror(soerr));
        return -1;
      }
      break;  // writable: the next connect call reports the outcome
    }
  }
}

}  // namespace

int sock_tcp_connect(const char* host, uint16_t port, const sock_cli_opts* opts, errp* e) {
  sock_cli_opts defaults;
  const sock_cli_opts* o = opts != nullptr ? opts : &defaults;
  if (o->proxy.proto != 0) return proxy_tcp_connect(host, port, o, e);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  char port_text[8];
  // The largest port, 65535, needs six bytes with its terminator.
  snprintf(port_text, sizeof port_text, "%u", port);
  if (getaddrinfo(host, port_text, &hints, &res) != 0 || res == nullptr) {
    LOG2(LOG2_DBG, kTag, "addrinfo_addr %s failed", host);
    ERRP_SET(e, VERR_INVALID_PARAMETER, "%s: host name not found", host);
    return -1;
  }
  // Frees the address list on every return; the connect calls below still read from it.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, freeaddrinfo);
  int nonblock = o->blocking ? 0 : SOCK_NONBLOCK;
  fd_guard fd{socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | nonblock, 0)};
  if (fd.fd < 0) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "os_socket_init failed: ");
    ERRP_SET_ERRNO(e);
    return -1;
  }
  set_sock_opts(fd.fd, o->buf_size);
  if (o->blocking) {
    if (connect(fd.fd, res->ai_addr, res->ai_addrlen) != 0) {
      ERRP_SET_ERRNO(e);
      return -1;
    }
    // Callers get a non-blocking descriptor in both modes.
    fcntl(fd.fd, F_SETFL, fcntl(fd.fd, F_GETFL) | O_NONBLOCK);
    return fd.release();
  }
  if (connect_loop(fd.fd, res->ai_addr, res->ai_addrlen, o, e) != 0) return -1;
  return fd.release();
}
