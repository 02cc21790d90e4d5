// net_read / net_write over sockets: exact counts, waits in slices so that
// the cancel flag and the stop control end a wait within one slice.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libnet/net_conn.h"
#include "libnet/net_mem.h"
#include "libnet/ssl_io.h"
#include "liblog/log2.h"
#include "libpal/basic/clock.h"

namespace {

// Moves bytes through a net_conn. net_read and net_write prefer installed procedures and otherwise
// choose by type between the socket loop and the memory loopback. The socket loop tries the
// transfer first; only when nothing moves does it look for a stop request, check the time limit
// and wait one slice. It leaves its errors in c->err and remembers a closed peer in c->closed.
constexpr const char* kTag = "net";

bool stop_now(net_conn* c) {
  return c->cancel.load() != 0 || net_stop_requested(c->stop, c->timeout_ms);
}

int fail_cancelled(net_conn* c) {
  errno = ECANCELED;
  ERRP_SET(&c->err, VERR_CANCELLED_BY_USER, nullptr);
  return -1;
}


// One direction of the socket loop. `rd` selects recv/POLLIN and the read
// slice; a failed wait ends a read with the count so far but fails a write.
int sock_move(net_conn* c, uint8_t* p, int len, bool rd) {
  if (c->closed) {
    ERRP_SET(&c->err, VERR_NET_CONN_RESET_NET, nullptr);
    return -1;
  }
  const int slice = rd ? NET_READ_SLICE_MS : NET_WRITE_SLICE_MS;
  const int64_t limit = c->timeout_ms > 0 ? c->timeout_ms : 15000;
  const int64_t start = os_clock_ms();
  int done = 0;
  while (done < len) {
    ssize_t n = rd ? recv(c->fd, p + done, len - done, MSG_DONTWAIT)
                   : send(c->fd, p + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<int>(n);
      if (rd) net_ack_now(c);
      continue;
    }
    if (n == 0 && rd) {  // orderly shutdown by the peer
      c->closed = 1;
      return done;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      int eno = errno;
      ERRP_SET_ERRNO(&c->err);
      LOG2(LOG2_VERB, kTag, rd ? "socket_recv error [%d] [%s]\n" : "socket_send error [%d] [%s]\n", eno,
           strerror(eno));
      if (eno == EPIPE || eno == ECONNRESET) c->closed = 1;
      return -1;
    }
    if (stop_now(c)) return fail_cancelled(c);
    int64_t left = limit - (os_clock_ms() - start);
    if (left <= 0) {
      ERRP_SET(&c->err, VERR_TIMEOUT, nullptr);
      return done;
    }
    pollfd pfd{c->fd, static_cast<short>(rd ? POLLIN : POLLOUT), 0};
    int r = poll(&pfd, 1, static_cast<int>(left < slice ? left : slice));
    if (r < 0 && errno != EINTR) {
      int eno = errno;
      ERRP_SET_ERRNO(&c->err);
      LOG2(LOG2_VERB, kTag, "socket_wait error [%d] [%s]\n", eno, strerror(eno));
      return rd ? done : -1;
    }
  }
  return done;
}

}  // namespace

void net_ack_now(net_conn* c) {
  if (c->quickack == 0) return;
  int on = 1;
  if (setsockopt(c->fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) != 0) c->quickack = 0;
}

bool net_stop_requested(net_stop_ctl* s, int wait_ms) {
  if (s == nullptr) return false;
  if (s->stop.load() != 0) return true;
  return s->test != nullptr && s->test(s->user, wait_ms);
}

int net_read(net_conn* c, void* buf, int len) {
  if (len <= 0) return 0;
  // Comes before the type switch, because a TLS handle also has a socket type and would otherwise
  // move raw bytes past the session.
  if (c->read_proc != nullptr) return c->read_proc(c, buf, len);
  switch (c->type) {
    case NET_TCP_TYPE:
    case NET_SOCK_TYPE:
      return sock_move(c, static_cast<uint8_t*>(buf), len, true);
    case NET_MEM_TYPE:
      return net_mem_read(c, buf, len);
    default:
      ERRP_SET(&c->err, VERR_NOT_SUPPORTED, nullptr);
      return -1;
  }
}

int net_write(net_conn* c, const void* buf, int len) {
  if (len <= 0) return 0;
  if (c->write_proc != nullptr) return c->write_proc(c, const_cast<void*>(buf), len);
  switch (c->type) {
    case NET_TCP_TYPE:
    case NET_SOCK_TYPE:
      // The cast only serves the shared signature: with rd false the buffer goes to send, which
      // does not change it.
      return sock_move(c, static_cast<uint8_t*>(const_cast<void*>(buf)), len, false);
    case NET_MEM_TYPE:
      return net_mem_write(c, buf, len);
    default:
      ERRP_SET(&c->err, VERR_NOT_SUPPORTED, nullptr);
      return -1;
  }
}

int net_peek(net_conn* c, void* buf, int len) {
  if (c->tls != nullptr) return ssl_peek(c, buf, len);
  if (c->type != NET_TCP_TYPE && c->type != NET_SOCK_TYPE) return 0;
  ssize_t n = recv(c->fd, buf, len, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return static_cast<int>(n);
  // Zero from recv means the peer ended the stream; unlike in net_read, closed and err stay
  // unchanged here.
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return -1;
  return 0;
}

bool net_pending(net_conn* c) { return c->tls != nullptr && ssl_pending(c); }
