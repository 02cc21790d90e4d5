// The TLS session of a handle: the socket BIO, the shared protocol
// settings, handshake and the read and write procedures, all in wait
// slices (see ssl_io.h).
#include "libnet/ssl_io.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"

namespace {

constexpr const char* kTag = "sslcli";
// TLS 1.2: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305 only (no
// static RSA, no CBC, no CCM); TLS 1.3: the three general-purpose suites
// (its CCM ones are left out). AES-128-GCM first: the fastest with AES-NI.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Read-ahead buffer: several full records per recv.
constexpr size_t kReadBuffer = 128 * 1024;
// Records gathered before a send (see ssl_conn::gather).
constexpr size_t kGather = 256 * 1024;

ssl_conn* bio_session(BIO* b) { return static_cast<ssl_conn*>(BIO_get_data(b)); }

// One non-blocking send: the count sent, 0 when the socket is full, -1 on
// an error (c->err set).
ssize_t send_some(net_conn* c, const void* buf, size_t len) {
  ssize_t n = send(c->fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  ERRP_SET_ERRNO(&c->err);
  if (errno == EPIPE || errno == ECONNRESET) c->closed = 1;
  return -1;
}

// Sends gathered records until the socket is full. False on an error.
bool out_push(ssl_conn* s) {
  while (s->out_sent < s->out.size()) {
    ssize_t n = send_some(s->conn, s->out.data() + s->out_sent, s->out.size() - s->out_sent);
    if (n < 0) return false;
    if (n == 0) break;
    s->out_sent += static_cast<size_t>(n);
  }
  if (s->out_sent == s->out.size()) {
    s->out.clear();
    s->out_sent = 0;
  }
  return true;
}

// Socket callbacks: one non-blocking call each; "would block" is a retry
// for the library, which the loops below turn into a timed, cancellable
// wait. While gathering, a record joins the batch, which is sent when the
// next record does not fit.
int bio_write(BIO* b, const char* buf, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  ssl_conn* s = bio_session(b);
  if (s->gather) {
    if (s->out.size() + len > kGather && !out_push(s)) return 0;
    if (s->out.size() + len > kGather && !s->out.empty()) {
      BIO_set_retry_write(b);
      return 0;
    }
    if (len < kGather) {
      if (s->out.capacity() < kGather) s->out.reserve(kGather);
      s->out.insert(s->out.end(), buf, buf + len);
      *written = len;
      return 1;
    }
  }
  ssize_t n = send_some(s->conn, buf, len);
  if (n > 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) BIO_set_retry_write(b);
  return 0;
}

int bio_read(BIO* b, char* buf, size_t len, size_t* got) {
  BIO_clear_retry_flags(b);
  ssl_conn* s = bio_session(b);
  net_conn* c = s->conn;
  ssize_t n = recv(c->fd, buf, len, MSG_DONTWAIT);
  if (n > 0) {
    net_ack_now(c);
    *got = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    s->peer_eof = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(b);
    return 0;
  }
  ERRP_SET_ERRNO(&c->err);
  if (errno == ECONNRESET) c->closed = 1;
  return 0;
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// The method is made once and lives as long as the process.
const BIO_METHOD* bio_method() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "net_conn socket");
    if (bm == nullptr) return bm;
    BIO_meth_set_write_ex(bm, bio_write);
    BIO_meth_set_read_ex(bm, bio_read);
    BIO_meth_set_ctrl(bm, bio_ctrl);
    BIO_meth_set_create(bm, bio_create);
    return bm;
  }();
  return m;
}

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
  pollfd p{c->fd, static_cast<short>(want == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  poll(&p, 1, static_cast<int>(std::min<int64_t>(left, slice)));
  return 0;
}

bool want_io(int e) { return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE; }

ssl_conn* session_of(net_conn* c) { return static_cast<ssl_conn*>(c->tls); }

// Both directions of a TLS handle: moves bytes [done, len) through the
// session, waiting in the handle's slices; the count moved (short on the
// time-out, or on the peer's close when reading) or -1. Writes return per
// record (partial-write mode), so `done` always counts bytes really sent.
int tls_move(net_conn* c, ssl_conn* s, uint8_t* p, int done, int len, bool rd) {
  const int64_t start = os_clock_ms();
  const int64_t limit = c->timeout_ms > 0 ? c->timeout_ms : 15000;
  while (done < len) {
    ERR_clear_error();
    size_t n = 0;
    const size_t want = static_cast<size_t>(len - done);
    int ok = rd ? SSL_read_ex(s->ssl.get(), p + done, want, &n) : SSL_write_ex(s->ssl.get(), p + done, want, &n);
    if (ok == 1) {
      done += static_cast<int>(n);
      continue;
    }
    int e = SSL_get_error(s->ssl.get(), ok);
    if (rd && (e == SSL_ERROR_ZERO_RETURN || s->peer_eof)) {
      c->closed = 1;
      return done;
    }
    if (!want_io(e)) {
      LOG2(LOG2_VERB, kTag, rd ? "SSL_read_ex = %d\n" : "SSL_write_ex = %d\n", e);
      std::string text = ssl_err_text();
      if (c->err.code == 0) ERRP_SET(&c->err, VERR_GENERAL_FAILURE, "%s", text.empty() ? "TLS failure" : text.c_str());
      return -1;
    }
    int w = wait_slice(c, e, start, limit, rd ? NET_READ_SLICE_MS : NET_WRITE_SLICE_MS);
    if (w == VERR_CANCELLED_BY_USER) return -1;
    if (w == VERR_TIMEOUT) return done;
  }
  return done;
}

}  // namespace

std::string ssl_err_text() {
  std::string out;
  char text[256];
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    ERR_error_string_n(e, text, sizeof text);
    out += (out.empty() ? "" : "; ") + std::string(text);
  }
  return out;
}

bool ssl_ctx_harden(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) {
    return false;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadBuffer);
  return true;
}

std::unique_ptr<ssl_conn> ssl_conn_new(SSL_CTX* ctx, net_conn* c, bool client) {
  auto s = std::make_unique<ssl_conn>();
  s->conn = c;
  ERR_clear_error();
  s->ssl.reset(SSL_new(ctx));
  const BIO_METHOD* m = bio_method();
  BIO* b = s->ssl != nullptr && m != nullptr ? BIO_new(m) : nullptr;
  if (b == nullptr) {
    ERRP_SET(&c->err, VERR_NO_MEMORY, "TLS session set-up failed: %s", ssl_err_text().c_str());
    return nullptr;
  }
  BIO_set_data(b, s.get());
  SSL_set_bio(s->ssl.get(), b, b);
  SSL_set_app_data(s->ssl.get(), s.get());
  if (client) {
    SSL_set_connect_state(s->ssl.get());
  } else {
    SSL_set_accept_state(s->ssl.get());
  }
  return s;
}

int ssl_conn_handshake(ssl_conn* s, net_conn* c, int timeout_ms) {
  const int64_t start = os_clock_ms();
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(s->ssl.get());
    if (r == 1) return 0;
    int e = SSL_get_error(s->ssl.get(), r);
    if (!want_io(e)) {
      s->ssl_error = e;
      s->failure = ssl_err_text();
      if (s->failure.empty() || s->peer_eof) {
        s->failure = s->peer_eof ? "the peer closed the connection" : c->err.code != 0 ? errp_str(&c->err) : "TLS failure";
      }
      return VERR_GENERAL_FAILURE;
    }
    int w = wait_slice(c, e, start, timeout_ms, NET_READ_SLICE_MS);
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
  if (s != nullptr && c->fd >= 0 && !c->closed) {
    ERR_clear_error();
    SSL_shutdown(s->ssl.get());  // best effort, never waits
    ERR_clear_error();
  }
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
  ssl_conn* s = session_of(c);
  s->gather = true;
  int done = tls_move(c, s, static_cast<uint8_t*>(buf), 0, len, false);
  s->gather = false;
  // Everything gathered leaves before the call returns, in the same slices.
  const int64_t start = os_clock_ms();
  const int64_t limit = c->timeout_ms > 0 ? c->timeout_ms : 15000;
  while (!s->out.empty()) {
    if (!out_push(s)) return -1;
    if (s->out.empty()) break;
    if (wait_slice(c, SSL_ERROR_WANT_WRITE, start, limit, NET_WRITE_SLICE_MS) != 0) return -1;
  }
  return done;
}

int ssl_peek(net_conn* c, void* buf, int len) {
  ssl_conn* s = session_of(c);
  while (static_cast<int>(s->peeked.size()) < len && !c->closed) {
    uint8_t tmp[64];
    size_t want = std::min<size_t>(sizeof tmp, len - s->peeked.size());
    size_t n = 0;
    ERR_clear_error();
    int ok = SSL_read_ex(s->ssl.get(), tmp, want, &n);
    if (ok == 1) {
      s->peeked.insert(s->peeked.end(), tmp, tmp + n);
      continue;
    }
    int e = SSL_get_error(s->ssl.get(), ok);
    ERR_clear_error();
    if (want_io(e) && !s->peer_eof) break;
    c->closed = 1;  // ended or failed: the next read reports it
  }
  int n = static_cast<int>(std::min<size_t>(s->peeked.size(), len));
  if (n < len && c->closed) return -1;
  memcpy(buf, s->peeked.data(), n);
  return n;
}

bool ssl_pending(net_conn* c) {
  ssl_conn* s = session_of(c);
  return !s->peeked.empty() || SSL_pending(s->ssl.get()) > 0 || SSL_has_pending(s->ssl.get()) == 1;
}
