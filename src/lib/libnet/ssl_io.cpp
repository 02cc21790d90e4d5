// The TLS session of a handle: socket callbacks, handshake and the read and
// write procedures, all in wait slices (see ssl_io.h).
#include "libnet/ssl_io.h"

#include <mbedtls/error.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"

namespace {

constexpr const char* kTag = "sslcli";

// Socket callbacks: one non-blocking call each; "would block" goes back to
// the library, which the loops below turn into a timed, cancellable wait.
int bio_send(void* ctx, const unsigned char* buf, size_t len) {
  auto* c = static_cast<net_conn*>(ctx);
  ssize_t n = send(c->fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
  ERRP_SET_ERRNO(&c->err);
  if (errno == EPIPE || errno == ECONNRESET) c->closed = 1;
  return -1;
}

int bio_recv(void* ctx, unsigned char* buf, size_t len) {
  auto* c = static_cast<net_conn*>(ctx);
  ssize_t n = recv(c->fd, buf, len, MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);  // 0: the peer closed
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
  ERRP_SET_ERRNO(&c->err);
  if (errno == ECONNRESET) c->closed = 1;
  return -1;
}

bool want_io(int r) { return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE; }

// One wait of at most a slice for the direction the library asked for.
// 0 to try again, or VERR_CANCELLED_BY_USER / VERR_TIMEOUT (c->err set).
int wait_slice(net_conn* c, int want, int64_t start, int64_t limit, int slice) {
  if (c->cancel.load() != 0 || net_stop_requested(c->stop, c->timeout_ms)) {
    errno = ECANCELED;
    ERRP_SET(&c->err, VERR_CANCELLED_BY_USER, nullptr);
    return VERR_CANCELLED_BY_USER;
  }
  int64_t left = limit - (os_clock_ms() - start);
  if (left <= 0) {
    ERRP_SET(&c->err, VERR_TIMEOUT, nullptr);
    return VERR_TIMEOUT;
  }
  pollfd p{c->fd, static_cast<short>(want == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN), 0};
  poll(&p, 1, static_cast<int>(std::min<int64_t>(left, slice)));
  return 0;
}

bool peer_ended(int r) {
  return r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF;
}

ssl_conn* session_of(net_conn* c) { return static_cast<ssl_conn*>(c->tls); }

// Both directions of a TLS handle: moves bytes [done, len) through the
// session, waiting in the handle's slices; the count moved (short on the
// time-out, or on the peer's close when reading) or -1.
int tls_move(net_conn* c, ssl_conn* s, uint8_t* p, int done, int len, bool rd) {
  const int64_t start = os_clock_ms();
  const int64_t limit = c->timeout_ms > 0 ? c->timeout_ms : 15000;
  while (done < len) {
    int r = rd ? mbedtls_ssl_read(&s->ssl, p + done, len - done) : mbedtls_ssl_write(&s->ssl, p + done, len - done);
    if (r > 0) {
      done += r;
      continue;
    }
    if (rd && peer_ended(r)) {
      c->closed = 1;
      return done;
    }
    if (!want_io(r)) {
      LOG2(LOG2_VERB, kTag, rd ? "mbedtls_ssl_read = %d\n" : "mbedtls_ssl_write = %d\n", r);
      if (c->err.code == 0) ERRP_SET(&c->err, VERR_GENERAL_FAILURE, "%s", ssl_err_text(r).c_str());
      return -1;
    }
    int w = wait_slice(c, r, start, limit, rd ? NET_READ_SLICE_MS : NET_WRITE_SLICE_MS);
    if (w == VERR_CANCELLED_BY_USER) return -1;
    if (w == VERR_TIMEOUT) return done;
  }
  return done;
}

}  // namespace

ssl_conn::ssl_conn() { mbedtls_ssl_init(&ssl); }
ssl_conn::~ssl_conn() { mbedtls_ssl_free(&ssl); }

std::string ssl_err_text(int code) {
  char text[512];
  mbedtls_strerror(code, text, sizeof text);
  return text;
}

int ssl_conn_setup(ssl_conn* s, const mbedtls_ssl_config* conf, net_conn* c) {
  int r = mbedtls_ssl_setup(&s->ssl, conf);
  if (r != 0) return r;
  mbedtls_ssl_set_bio(&s->ssl, c, bio_send, bio_recv, nullptr);
  return 0;
}

int ssl_conn_handshake(ssl_conn* s, net_conn* c, int timeout_ms) {
  const int64_t start = os_clock_ms();
  for (;;) {
    int r = mbedtls_ssl_handshake(&s->ssl);
    if (r == 0 || !want_io(r)) return r;
    int w = wait_slice(c, r, start, timeout_ms, NET_READ_SLICE_MS);
    if (w != 0) return w;
  }
}

void ssl_conn_attach(net_conn* c, std::unique_ptr<ssl_conn> s) {
  c->tls = s.release();
  net_set_io_procs(c, ssl_recv_proc, ssl_send_proc);
}

void ssl_conn_close(net_conn* c) {
  std::unique_ptr<ssl_conn> s(session_of(c));
  c->tls = nullptr;
  net_set_io_procs(c, nullptr, nullptr);
  if (s != nullptr && c->fd >= 0) mbedtls_ssl_close_notify(&s->ssl);  // best effort, never waits
}

int ssl_recv_proc(net_conn* c, void* buf, int len) {
  ssl_conn* s = session_of(c);
  auto* p = static_cast<uint8_t*>(buf);
  int done = 0;
  if (!s->peeked.empty()) {
    done = static_cast<int>(std::min<size_t>(s->peeked.size(), len));
    memcpy(p, s->peeked.data(), done);
    s->peeked.erase(s->peeked.begin(), s->peeked.begin() + done);
  }
  if (done < len && c->closed) {
    if (done > 0) return done;
    ERRP_SET(&c->err, VERR_NET_CONN_RESET_NET, nullptr);
    return -1;
  }
  return tls_move(c, s, p, done, len, true);
}

int ssl_send_proc(net_conn* c, void* buf, int len) {
  if (c->closed) {
    ERRP_SET(&c->err, VERR_NET_CONN_RESET_NET, nullptr);
    return -1;
  }
  return tls_move(c, session_of(c), static_cast<uint8_t*>(buf), 0, len, false);
}

int ssl_peek(net_conn* c, void* buf, int len) {
  ssl_conn* s = session_of(c);
  while (static_cast<int>(s->peeked.size()) < len && !c->closed) {
    uint8_t tmp[64];
    int want = std::min<int>(sizeof tmp, len - static_cast<int>(s->peeked.size()));
    int r = mbedtls_ssl_read(&s->ssl, tmp, want);
    if (r > 0) {
      s->peeked.insert(s->peeked.end(), tmp, tmp + r);
      continue;
    }
    if (want_io(r)) break;
    c->closed = 1;  // ended or failed: the next read reports it
  }
  int n = static_cast<int>(std::min<size_t>(s->peeked.size(), len));
  if (n < len && c->closed) return -1;
  memcpy(buf, s->peeked.data(), n);
  return n;
}

bool ssl_pending(net_conn* c) {
  ssl_conn* s = session_of(c);
  return !s->peeked.empty() || mbedtls_ssl_check_pending(&s->ssl) != 0;
}
