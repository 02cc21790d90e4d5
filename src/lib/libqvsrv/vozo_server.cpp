// Listening, accepting and the set of running sessions (see vozo_server.h).
#include "libqvsrv/vozo_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>

#include "liblog/log2.h"
#include "libpal/basic/errno_text.h"
#include "libpal/comm/thread.h"
#include "libpal/os/beneath.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsrv/srv_session.h"

namespace {

constexpr const char* kTag = "vozo";
constexpr int kBacklog = 64;
// Stack of a session thread: sessions keep their buffers on the heap.
constexpr size_t kSessionStack = 256 * 1024;
// How long a refused connection may take to be answered and dropped.
constexpr int kRefuseWaitMs = 200;

// The write end of the stop pipe, read by the accept loop. A signal handler
// writes one byte to it.
std::atomic<int> g_stop_fd{-1};

}  // namespace

// One running session and the thread that runs it.
struct srv_slot {
  srv_slot(srv_shared& shared, std::string peer) : session(shared, std::move(peer)) {}
  srv_session session;
  os_thread* thread = nullptr;
};

struct vozo_server {
  explicit vozo_server(const vozo_srv_settings& s) : shared(s) {}
  srv_shared shared;
  os_fd listen_fd;
  os_fd stop_rd, stop_wr;
  std::string addr;
  int port = 0;
  std::mutex mu;
  std::list<std::unique_ptr<srv_slot>> slots;  // guarded by mu
};

void vozo_server_deleter::operator()(vozo_server* s) const {
  int expected = s->stop_wr.get();
  g_stop_fd.compare_exchange_strong(expected, -1);
  delete s;
}

namespace {

void* session_main(void* arg) {
  srv_slot* slot = static_cast<srv_slot*>(arg);
  srv_session_run(&slot->session);
  return nullptr;
}

// How many sessions run for the client address `peer`.
int sessions_from(vozo_server* s, const std::string& peer) {
  std::lock_guard<std::mutex> lock(s->mu);
  int n = 0;
  for (const auto& slot : s->slots) n += slot->session.peer_addr == peer ? 1 : 0;
  return n;
}

// Joins and frees the sessions that have ended; gives how many still run.
// What an ended session freed goes back to the system: each session thread
// allocates from an arena of its own, whose free pages the allocator would
// otherwise keep, and a long-running daemon would grow with them.
int reap(vozo_server* s) {
  bool ended = false;
  int running = 0;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    for (auto it = s->slots.begin(); it != s->slots.end();) {
      if (os_thread_finished((*it)->thread)) {
        os_thread_wait((*it)->thread, -1, nullptr);
        os_thread_free((*it)->thread);
        it = s->slots.erase(it);
        ended = true;
      } else {
        ++it;
      }
    }
    running = static_cast<int>(s->slots.size());
  }
  if (ended) malloc_trim(0);
  return running;
}

// Answers one error frame on a connection that will not get a session, in
// place of the answer to its first request, and closes it. What the client
// already sent is read and dropped first, so that closing does not reset
// the connection before the client has read the answer.
// On a TLS listener the connection is only closed: an answer would need a
// handshake, which the accepting thread must never wait for.
void refuse(vozo_server* s, int fd, const std::string& peer, const std::string& why) {
  LOG2(LOG2_WARN, kTag, "%s refused: %s\n", peer.c_str(), why.c_str());
  net_conn conn;
  net_sock_attach(&conn, fd, kRefuseWaitMs);
  if (s->shared.tls != nullptr) return;
  vozo_chan ch;
  ch.conn = &conn;
  ch.proto = s->shared.settings.proto;
  blob_buf reply;
  reply.add_i32("errno", VOZO_ERR_SERVER_FULL);
  reply.add_string("errno_str", "too many clients, try again later");
  vozo_send_request(&ch, 0, reply.data(), reply.len());
  shutdown(fd, SHUT_WR);
  pollfd p{fd, POLLIN, 0};
  char drop[4096];
  if (poll(&p, 1, kRefuseWaitMs) > 0) {
    ssize_t n = recv(fd, drop, sizeof drop, MSG_DONTWAIT);
    (void)n;
  }
}

void start_session(vozo_server* s, int fd, const std::string& peer) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto slot = std::make_unique<srv_slot>(s->shared, peer);
  srv_slot* raw = slot.get();
  srv_session_attach(&raw->session, fd);
  std::lock_guard<std::mutex> lock(s->mu);
  raw->thread = os_thread_init2("vozo_sess", session_main, raw, kSessionStack, 0);
  if (raw->thread == nullptr) return;  // the slot's handle closes the socket
  s->slots.push_back(std::move(slot));
}

void accept_one(vozo_server* s) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  int fd = accept4(s->listen_fd.get(), reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
      LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "accept error: ");
    }
    return;
  }
  char host[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
  }
  const vozo_srv_settings& st = s->shared.settings;
  // Clients are counted at their login (srv_clients); the sessions at once
  // are bounded by what that many clients may open from their addresses.
  const int64_t sessions_max = int64_t{st.max_clients} * st.max_clients_per_ip;
  if (reap(s) >= sessions_max) {
    refuse(s, fd, host, std::to_string(sessions_max) + " sessions already");  // the handle closes the socket
    return;
  }
  if (sessions_from(s, host) >= st.max_clients_per_ip) {
    refuse(s, fd, host, std::to_string(st.max_clients_per_ip) + " sessions from this address already");
    return;
  }
  start_session(s, fd, host);
}

int listen_on(vozo_server* s, errp* e) {
  const vozo_srv_settings& st = s->shared.settings;
  sockaddr_storage ss{};
  socklen_t sl;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, st.listen.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(st.port));
    sl = sizeof *v4;
  } else if (inet_pton(AF_INET6, st.listen.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(st.port));
    sl = sizeof *v6;
  } else {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "listen=%s is not an IPv4 or IPv6 address", st.listen.c_str());
    return -1;
  }
  s->listen_fd = os_fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int on = 1;
  char text[256];
  if (!s->listen_fd || setsockopt(s->listen_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(s->listen_fd.get(), reinterpret_cast<sockaddr*>(&ss), sl) != 0 || listen(s->listen_fd.get(), kBacklog) != 0 ||
      getsockname(s->listen_fd.get(), reinterpret_cast<sockaddr*>(&ss), &sl) != 0) {
    ERRP_SET(e, os_verr_get(errno), "listen on %s:%d: %s", st.listen.c_str(), st.port,
             os_errno_str(errno, text, sizeof text));
    return -1;
  }
  s->addr = st.listen;
  s->port = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return 0;
}

}  // namespace

vozo_server_ptr vozo_server_start(const vozo_srv_settings& settings, errp* e) {
  vozo_server_ptr s(new vozo_server(settings));
  char text[256];
  if (int rc = s->shared.root.open(settings.root); rc != 0) {
    ERRP_SET(e, rc, "root=%s: %s", settings.root.c_str(), os_errno_str(errno, text, sizeof text));
    return nullptr;
  }
  if (!settings.users_file.empty() && s->shared.users.load(settings.users_file, e) != 0) return nullptr;
  if (!settings.tls_cert.empty() || !settings.tls_key.empty()) {
    if (settings.tls_cert.empty() || settings.tls_key.empty()) {
      ERRP_SET(e, VERR_INVALID_PARAMETER, "TLS needs both tls_cert=FILE and tls_key=FILE");
      return nullptr;
    }
    s->shared.tls = ssl_srv_conf_load(settings.tls_cert, settings.tls_key, e);
    if (s->shared.tls == nullptr) return nullptr;
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    ERRP_SET_ERRNO(e);
    return nullptr;
  }
  s->stop_rd = os_fd(p[0]);
  s->stop_wr = os_fd(p[1]);
  if (listen_on(s.get(), e) != 0) return nullptr;
  g_stop_fd.store(s->stop_wr.get());
  if (settings.login_plain) {
    LOG2(LOG2_WARN, kTag,
         "login_plain=1: the first login scheme is accepted; its password digest never changes and "
         "can be replayed by anyone who sees it%s\n",
         s->shared.tls != nullptr ? "" : " (and this listener does not use TLS)");
  }
  LOG2(LOG2_INFO, kTag,
       "root=[%s] listen=%s:%d tls=%d users=%zu anonymous=%d proto=%d version=%s max_clients=%d\n",
       settings.root.c_str(), s->addr.c_str(), s->port, s->shared.tls != nullptr ? 1 : 0, s->shared.users.size(),
       settings.anonymous ? 1 : 0, settings.proto, settings.version.c_str(), settings.max_clients);
  if (geteuid() != 0) {
    LOG2(LOG2_WARN, kTag,
         "running as uid %u, not root: entries keep the daemon's own owner, owners sent by clients are not applied\n",
         static_cast<unsigned>(geteuid()));
  }
  return s;
}

std::string vozo_server_addr(const vozo_server* s) { return s->addr; }
int vozo_server_port(const vozo_server* s) { return s->port; }

void vozo_server_request_stop() {
  int fd = g_stop_fd.load();
  if (fd >= 0) {
    char b = 1;
    ssize_t n = write(fd, &b, 1);
    (void)n;  // a full pipe already holds a stop request
  }
}

int vozo_server_run(vozo_server* s) {
  pollfd p[2] = {{s->listen_fd.get(), POLLIN, 0}, {s->stop_rd.get(), POLLIN, 0}};
  for (;;) {
    int rc = poll(p, 2, 1000);
    if (rc < 0 && errno != EINTR) {
      LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "poll error: ");
      break;
    }
    if (p[1].revents != 0) break;
    if (rc > 0 && p[0].revents != 0) accept_one(s);
    reap(s);
  }
  LOG2(LOG2_INFO, kTag, "stopping: no more connections, ending sessions\n");
  s->listen_fd.reset();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    for (auto& slot : s->slots) srv_session_wake(&slot->session);
  }
  std::lock_guard<std::mutex> lock(s->mu);
  for (auto& slot : s->slots) {
    os_thread_wait(slot->thread, -1, nullptr);
    os_thread_free(slot->thread);
  }
  s->slots.clear();
  LOG2(LOG2_INFO, kTag, "stopped\n");
  return 0;
}
