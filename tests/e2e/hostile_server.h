// A hostile daemon for the client's end-to-end tests. It listens on
// 127.0.0.1 (port of the system's choice) and stands in front of a real
// vozo: every request of a connection is relayed to the real daemon, so a
// login, the server information and everything zidi needs to proceed are
// answered properly, and a test's hook then decides what the client gets
// instead of the real answer: a rewritten answer (names, link targets,
// digest lists, data records), a frame whose length lies, garbage, or
// nothing at all (a stall). Each accepted connection runs on its own
// thread with its own connection to the real daemon.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "libnet/net_conn.h"
#include "libqvsd/blob_buf.h"
#include "libqvsd/blobmsg.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsd/vozo_frame.h"

namespace e2e {

// One request of the client, as the relay saw it.
struct HostileReq {
  int cmd = 0;          // binary command index
  int code = 0;         // text command code (commands 8 and 20), else 0
  std::string text;     // text argument up to its zero byte (commands 8 and 20)
  int conn = 0;         // number of the client connection (1, 2, ...)
};

// The real daemon's answer and what the client gets instead.
struct HostileReply {
  std::string body;     // the real answer's body (root attribute), padded
  int proto = 1;        // protocol byte of the real answer
  // Set by the hook: the bytes sent to the client instead of the real
  // frame; empty keeps the real frame.
  std::string raw;
  bool stall = false;   // send nothing and never answer this connection again
  bool hang_up = false; // close the client connection without an answer
};

// The hook: called for every answered request.
using HostileHook = std::function<void(const HostileReq&, HostileReply&)>;
// Rewrites the text argument of a text command before it reaches the real
// daemon (e.g. a name the hook invented mapped back to the real one).
using HostileReqEdit = std::function<std::string(const std::string&)>;

// --- Frame and answer builders for hooks. ---

inline std::string hostile_frame(int cmd, const std::string& body, int proto = 1) {
  std::string f{'Q', 'V', static_cast<char>(proto), static_cast<char>(cmd)};
  return f + body;
}

inline std::string hostile_body(const blob_buf& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(b.len()));
}

// An answer of the transport with a reply: errno 0 and `data`.
inline std::string hostile_data_answer(const std::string& data) {
  blob_buf b;
  b.add_i32("errno", 0);
  b.add_string("errno_str", "");
  b.add_binary("data", data.data(), data.size());
  return hostile_body(b);
}

// The "data" of a real answer of the transport with a reply ("" when none).
inline std::string hostile_answer_data(const std::string& body) {
  static const blobmsg_policy pol[] = {
      {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"data", BLOB_ATTR_BINARY}};
  const blob_attr* tb[3] = {};
  if (blobmsg_parse_any(pol, 3, tb, reinterpret_cast<const uint8_t*>(body.data()), static_cast<int>(body.size())) !=
          0 ||
      tb[2] == nullptr)
    return {};
  return std::string(reinterpret_cast<const char*>(blobmsg_data(tb[2])), blobmsg_data_len(tb[2]));
}

// Every occurrence of `from` in `s` replaced by `to` (none for an empty
// `from`).
inline std::string hostile_replace(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

class HostileServer {
 public:
  // `upstream_port`: the real vozo on 127.0.0.1.
  HostileServer(int upstream_port, HostileHook hook, HostileReqEdit edit = nullptr)
      : upstream_(upstream_port), hook_(std::move(hook)), edit_(std::move(edit)) {
    lfd_ = loopback::listen_tcp(16, &port_);
    if (lfd_ < 0) ADD_FAILURE() << "hostile server: cannot listen";
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HostileServer() {
    stopping_ = true;
    shutdown(lfd_, SHUT_RDWR);
    close(lfd_);
    acceptor_.join();
    {
      std::lock_guard g(mu_);
      for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : sessions_) t.join();
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  int port() const { return port_; }
  // The URL of `path` on this server; `query` e.g. "?read_timeout=2".
  std::string url(const std::string& path, const std::string& query = "") const {
    return "qvp://alice:secret@127.0.0.1:" + std::to_string(port_) + path + query;
  }
  // How many answers the hook replaced (raw, stall or hang-up).
  int tampered() const { return tampered_.load(); }
  // The requests seen, in order ("cmd/code text" per line).
  std::string seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    for (int n = 1;; ++n) {
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard g(mu_);
      open_fds_.push_back(fd);
      sessions_.emplace_back([this, fd, n] { session(fd, n); });
    }
  }

  int connect_upstream() { return loopback::connect_tcp(upstream_); }

  // The request body with its text argument replaced by `text`.
  static std::string rebuild_req(const std::vector<uint8_t>& buf, int len, int cmd, const std::string& text) {
    static const blobmsg_policy pol[] = {{"fd", BLOB_ATTR_INT64}, {"cmd", BLOB_ATTR_INT32}, {"olen", BLOB_ATTR_INT32}};
    const blob_attr* tb[3] = {};
    blobmsg_parse_any(pol, 3, tb, buf.data(), len);
    blob_buf b;
    b.add_i64("fd", tb[0] != nullptr ? blobmsg_get_i64(tb[0]) : 0);
    b.add_i32("cmd", tb[1] != nullptr ? blobmsg_get_i32(tb[1]) : 0);
    if (cmd == VOZO_CMD_IOCTL) b.add_i32("len", static_cast<int32_t>(text.size() + 1));
    b.add_binary("data", text.c_str(), text.size() + 1);
    if (cmd == VOZO_CMD_IOCTL2) b.add_i32("olen", tb[2] != nullptr ? blobmsg_get_i32(tb[2]) : 0);
    return hostile_body(b);
  }

  static void parse_req(const std::vector<uint8_t>& buf, int len, HostileReq* r) {
    if (r->cmd != VOZO_CMD_IOCTL && r->cmd != VOZO_CMD_IOCTL2) return;
    static const blobmsg_policy pol[] = {{"cmd", BLOB_ATTR_INT32}, {"data", BLOB_ATTR_BINARY}};
    const blob_attr* tb[2] = {};
    if (blobmsg_parse_any(pol, 2, tb, buf.data(), len) != 0) return;
    if (tb[0] != nullptr) r->code = blobmsg_get_i32(tb[0]);
    if (tb[1] != nullptr) {
      const char* p = reinterpret_cast<const char*>(blobmsg_data(tb[1]));
      r->text.assign(p, strnlen(p, blobmsg_data_len(tb[1])));
    }
  }

  static bool send_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void session(int fd, int n) {
    int ufd = connect_upstream();
    net_conn down, up;
    net_sock_attach(&down, fd, 200);
    if (ufd >= 0) net_sock_attach(&up, ufd, 30000);
    vozo_chan dch, uch;
    dch.conn = &down;
    uch.conn = &up;
    bool stalled = false;
    while (!stopping_ && ufd >= 0) {
      int len = 0;
      int st = vozo_recv_request_len(&dch, &len);
      if (st == VOZO_TIMEOUT_ERR) continue;
      if (st != VOZO_OK) break;
      if (stalled) continue;  // read and drop: the client waits for nothing
      HostileReq req;
      req.cmd = dch.recv_cmd;
      req.conn = n;
      parse_req(dch.rbuf, len, &req);
      {
        std::lock_guard g(mu_);
        seen_ += std::to_string(req.cmd) + "/" + std::to_string(req.code) + " " + req.text.substr(0, 200) + "\n";
      }
      std::string body(reinterpret_cast<const char*>(dch.rbuf.data()), static_cast<size_t>(len));
      if (edit_ && req.code != 0) {
        const std::string text = edit_(req.text);
        if (text != req.text) body = rebuild_req(dch.rbuf, len, req.cmd, text);
      }
      std::string frame = hostile_frame(req.cmd, body);
      if (!send_all(ufd, frame)) break;
      if (req.cmd == VOZO_CMD_BYE) break;
      int ulen = 0;
      if (vozo_recv_request_len(&uch, &ulen) != VOZO_OK) break;
      HostileReply rep;
      rep.proto = uch.peer_proto;
      rep.body.assign(reinterpret_cast<const char*>(uch.rbuf.data()), static_cast<size_t>(ulen));
      hook_(req, rep);
      if (rep.stall) {
        ++tampered_;
        stalled = true;
        continue;
      }
      if (rep.hang_up) {
        ++tampered_;
        break;
      }
      if (!rep.raw.empty()) ++tampered_;
      if (!send_all(fd, rep.raw.empty() ? hostile_frame(req.cmd, rep.body, rep.proto) : rep.raw)) break;
    }
    std::lock_guard g(mu_);
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    shutdown(fd, SHUT_RDWR);
  }

  int upstream_;
  HostileHook hook_;
  HostileReqEdit edit_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> tampered_{0};
  std::mutex mu_;
  std::string seen_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
};

}  // namespace e2e
