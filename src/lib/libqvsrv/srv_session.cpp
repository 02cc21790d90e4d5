// The request loop of one session (see srv_session.h).
#include "libqvsrv/srv_session.h"

#include <poll.h>
#include <sys/socket.h>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libqvsrv/srv_cmds.h"

namespace {

constexpr const char* kTag = "vozo";
// How often a session waiting for a request looks at the stop request.
constexpr int kWaitSliceMs = 300;

// Waits until the next request starts to arrive. False when the session
// should end instead: the server stops, or the client stayed silent for the
// idle time-out.
bool wait_request(srv_session* s) {
  const int idle_ms = s->srv.settings.idle_timeout_s * 1000;
  const int64_t start = os_clock_ms();
  for (;;) {
    if (s->conn.cancel.load() != 0) return false;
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
  while (!s->done && wait_request(s)) {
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
  }
  LOG2(LOG2_INFO, kTag, "session from %s ended\n", s->peer_addr.c_str());
}
