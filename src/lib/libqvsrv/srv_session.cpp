// The request loop of one session (see srv_session.h).
#include "libqvsrv/srv_session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libqvsd/blob_format.h"
#include "libqvsrv/srv_cmds.h"

namespace {

constexpr const char* kTag = "vozo";
// How often a session waiting for a request looks at the stop request.
constexpr int kWaitSliceMs = 300;
// Largest request body accepted: a block of file data (2 MiB at most, plus
// its codec's overhead) with room to spare.
constexpr size_t kMaxRequestBody = 8u << 20;
// Before a login only logins, the probe and goodbye are answered, none of
// which needs more than a user name and a digest: a client that has not
// logged in gets no megabyte buffers.
constexpr size_t kMaxLoginBody = 8u << 10;
// Pause between looks at a frame header that has arrived in part.
constexpr int kHeaderNapMs = 10;

// True (and logged) when the session has not logged in by its deadline: a
// connection that never logs in must not hold a place for an hour.
bool login_overdue(const srv_session* s) {
  if (s->logged_in || os_clock_ms() < s->login_deadline_ms) return false;
  LOG2(LOG2_WARN, kTag, "%s: no login within %d s, session closed\n", s->peer_addr.c_str(),
       s->srv.settings.login_timeout_s);
  return true;
}

// Waits until the next request starts to arrive. False when the session
// should end instead: the server stops, the client stayed silent for the
// idle time-out, or it has not logged in by its deadline.
bool wait_request(srv_session* s) {
  const int idle_ms = s->srv.settings.idle_timeout_s * 1000;
  const int64_t start = os_clock_ms();
  for (;;) {
    if (s->conn.cancel.load() != 0 || login_overdue(s)) return false;
    if (net_pending(&s->conn)) return true;  // already read from the socket (TLS)
    pollfd p{s->conn.fd, POLLIN, 0};
    int rc = poll(&p, 1, kWaitSliceMs);
    if (rc > 0) return true;  // data, end of stream or error: the read tells which
    if (rc < 0 && errno != EINTR) return false;
    if (idle_ms > 0 && os_clock_ms() - start >= idle_ms) {
      LOG2(LOG2_INFO, kTag, "%s: no request for %d s, session ended\n", s->peer_addr.c_str(),
           s->srv.settings.idle_timeout_s);
      return false;
    }
  }
}

// Looks at the next frame's header before the frame reader does, so that a
// body length beyond the limit (kMaxRequestBody, kMaxLoginBody before a
// login) ends the session before anything is allocated for it: 8 hostile
// bytes must not cost megabytes. Waits (in short naps, within the read
// time-out and the login deadline) until the whole header is there.
// True when the reader may go on; it reports a closed connection itself.
bool header_acceptable(srv_session* s) {
  int64_t deadline = os_clock_ms() + int64_t{s->srv.settings.read_timeout_s} * 1000;
  if (!s->logged_in) deadline = std::min(deadline, s->login_deadline_ms);
  uint8_t head[8];
  for (;;) {
    int n = net_peek(&s->conn, head, sizeof head);
    if (n == static_cast<int>(sizeof head)) break;
    if (n < 0) return true;
    if (s->conn.cancel.load() != 0) return false;
    if (os_clock_ms() >= deadline) {
      LOG2(LOG2_WARN, kTag, "%s: incomplete frame header after the read time-out, session closed\n",
           s->peer_addr.c_str());
      return false;
    }
    os_sleep_ms(kHeaderNapMs);
  }
  const size_t body = blob_get_be32(head + 4) & BLOB_ATTR_LEN_MASK;
  const size_t limit = s->logged_in ? kMaxRequestBody : kMaxLoginBody;
  if (body > limit) {
    LOG2(LOG2_WARN, kTag, "%s: request body of %zu bytes is larger than %zu%s, session closed\n",
         s->peer_addr.c_str(), body, limit, s->logged_in ? "" : " before a login");
    return false;
  }
  return true;
}

// Logs why a request could not be read. A malformed or incomplete frame is
// the client's fault and worth a warning; a closed connection is not.
void log_recv_failure(srv_session* s, int status) {
  if (s->conn.cancel.load() != 0) return;
  if (status == VOZO_NET_ERR && s->conn.closed) {
    LOG2(LOG2_DBG, kTag, "%s closed the connection\n", s->peer_addr.c_str());
    return;
  }
  LOG2(LOG2_WARN, kTag, "%s: bad request (%s: %s), session closed\n", s->peer_addr.c_str(),
       vozo_status_str(status), errp_str(&s->ch.err));
}

// A client that speaks without TLS to a TLS listener (its first byte is not
// that of a TLS handshake record, 0x16) gets a TLS alert record, fatal
// "unexpected_message", in place of silence: a zidi reached with qvp://
// recognises it and tells its user to write qvps://. A client silent for
// `limit_ms` is refused too. True when refused.
bool plain_client_refused(srv_session* s, int limit_ms) {
  pollfd p{s->conn.fd, POLLIN, 0};
  if (poll(&p, 1, limit_ms) <= 0) {
    LOG2(LOG2_WARN, kTag, "%s: no TLS handshake within %d ms, session closed\n", s->peer_addr.c_str(), limit_ms);
    return true;
  }
  uint8_t first = 0;
  if (recv(s->conn.fd, &first, 1, MSG_PEEK) != 1 || first == 0x16) return false;
  static constexpr uint8_t kAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x0a};
  if (send(s->conn.fd, kAlert, sizeof kAlert, MSG_NOSIGNAL) < 0) LOG2(LOG2_DBG, kTag, "send alert failed\n");
  LOG2(LOG2_WARN, kTag, "%s: not a TLS client (first byte 0x%02x), session closed\n", s->peer_addr.c_str(), first);
  return true;
}

// The TLS handshake of a session on a TLS listener, on the session's own
// thread and within the read time-out, so that a client that sends nothing
// or garbage holds up no one else. True when the session may go on.
bool tls_accept(srv_session* s) {
  if (s->srv.tls == nullptr) return true;
  errp e;
  const int limit_s = std::min(s->srv.settings.read_timeout_s, s->srv.settings.login_timeout_s);
  if (plain_client_refused(s, limit_s * 1000)) return false;
  if (ssl_srv_accept(s->srv.tls.get(), &s->conn, limit_s * 1000, &e) == 0) return true;
  if (s->conn.cancel.load() == 0) {
    LOG2(LOG2_WARN, kTag, "%s: %s, session closed\n", s->peer_addr.c_str(), errp_str(&e));
  }
  return false;
}

}  // namespace

void srv_reply_ok(srv_session* s) {
  s->reply.reset();
  s->reply.add_i32("errno", 0);
  s->reply.add_string("errno_str", "");
}

void srv_reply_err(srv_session* s, int32_t code, const std::string& text) {
  s->reply.reset();
  s->reply.add_i32("errno", code);
  s->reply.add_string("errno_str", text);
}

void srv_session_wake(srv_session* s) {
  s->conn.cancel.store(1);
  if (s->conn.fd >= 0) shutdown(s->conn.fd, SHUT_RDWR);
}

void srv_session_attach(srv_session* s, int fd) {
  net_sock_attach(&s->conn, fd, s->srv.settings.read_timeout_s * 1000);
  s->ch.conn = &s->conn;
  s->ch.proto = s->srv.settings.proto;
}

void srv_session_run(srv_session* s) {
  LOG2(LOG2_INFO, kTag, "session from %s started\n", s->peer_addr.c_str());
  s->login_deadline_ms = os_clock_ms() + int64_t{s->srv.settings.login_timeout_s} * 1000;
  const bool go = tls_accept(s);
  while (go && !s->done && wait_request(s) && header_acceptable(s)) {
    int len = 0;
    int status = vozo_recv_request_len(&s->ch, &len);
    if (status != VOZO_OK) {
      log_recv_failure(s, status);
      break;
    }
    errp why;
    if (blobmsg_check(s->ch.rbuf.data(), len, &why) != 0) {
      LOG2(LOG2_WARN, kTag, "%s: malformed request cmd=%d (%s), session closed\n", s->peer_addr.c_str(),
           s->ch.recv_cmd, errp_str(&why));
      break;
    }
    const int cmd = s->ch.recv_cmd;
    srv_dispatch(s, cmd, s->ch.rbuf.data(), len);
    if (s->done) break;  // goodbye has no answer
    vozo_send_request(&s->ch, cmd, s->reply.data(), s->reply.len());
    if (s->close_after_reply) break;
  }
  // Open files go now: unfinished temporaries are removed, never put in
  // place.
  s->files.clear();
  if (s->counted) s->srv.clients.leave(s->user, s->peer_addr);
  s->counted = false;
  // The client learns at once that the session is over; the descriptor
  // itself is closed when the server reaps the session.
  shutdown(s->conn.fd, SHUT_RDWR);
  LOG2(LOG2_INFO, kTag, "session from %s ended\n", s->peer_addr.c_str());
}
