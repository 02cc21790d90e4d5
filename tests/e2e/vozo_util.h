// Helpers of the daemon's tests: a real vozo started on 127.0.0.1 with
// port=0 (the port read from its "listening" line), a client connection
// that sends well-formed requests with the shared frame and attribute
// encoding, and raw bytes for hostile ones.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/loopback.h"
#include "e2e/e2e_util.h"
#include "libnet/net_conn.h"
#include "libqvsd/blob_buf.h"
#include "libqvsd/blobmsg.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsd/vozo_frame.h"

namespace e2e {

// A running vozo. The arguments get listen=127.0.0.1 port=0 in front, so a
// test may still override them.
class Vozo {
 public:
  explicit Vozo(const std::vector<std::string>& args, bool sh_dbg = false) : child_(VOZO_BIN, with_defaults(args), sh_dbg) {
    const std::string prefix = "vozo listening on ";
    while (child_.result().out.find('\n') == std::string::npos) {
      if (!child_.read_until(child_.result().out.size() + 1, kTimeoutMs)) break;
    }
    const std::string& out = child_.result().out;
    size_t at = out.find(prefix);
    size_t colon = out.rfind(':', out.find('\n'));
    if (at != 0 || colon == std::string::npos) {
      ADD_FAILURE() << "no listening line; stdout [" << out << "] stderr [" << child_.result().err << "]";
      return;
    }
    addr_ = out.substr(prefix.size(), colon - prefix.size());
    port_ = std::stoi(out.substr(colon + 1));
  }

  int port() const { return port_; }
  const std::string& addr() const { return addr_; }
  Child& child() { return child_; }
  // SIGTERM, then the exit status and all output.
  Result& stop(int sig = SIGTERM) {
    child_.signal(sig);
    return child_.finish();
  }

 private:
  static std::vector<std::string> with_defaults(const std::vector<std::string>& args) {
    std::vector<std::string> all{"listen=127.0.0.1", "port=0"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  Child child_;
  std::string addr_;
  int port_ = -1;
};

// A vozo serving the directory `root` (made when missing) to alice, whose
// password in the users file is "pw".
struct Served {
  Served(const std::string& dir, const std::string& users)
      : root(make(dir)), vozo({"root=" + root, "users=" + users, "login_delay_ms=0"}) {}
  static std::string make(const std::string& dir) {
    fs::create_directories(dir);
    return dir;
  }
  std::string url(const std::string& path) const {
    return "qvp://alice:pw@127.0.0.1:" + std::to_string(vozo.port()) + path;
  }
  std::string root;
  Vozo vozo;
};

// One answer: the exchange status and the attributes asked for.
struct Answer {
  int status = -1;
  int32_t eno = 0;
  std::string estr;
  std::vector<const blob_attr*> tb;  // the policy's slots after errno and errno_str
};

// A client connection to vozo on 127.0.0.1.
class Client {
 public:
  explicit Client(int port, int timeout_ms = 5000, const char* source = nullptr) {
    int fd = loopback::connect_tcp(port, source);
    if (fd < 0) ADD_FAILURE() << "connect failed";
    net_sock_attach(&conn_, fd, timeout_ms);
    ch_.conn = &conn_;
  }

  // Sends `cmd` with the attributes `build` adds, and parses the answer
  // against "errno", "errno_str" and `want`.
  Answer call(int cmd, const std::function<void(blob_buf&)>& build, std::vector<blobmsg_policy> want = {}) {
    req_.reset();
    if (build) build(req_);
    vozo_send_request(&ch_, cmd, req_.data(), req_.len());
    Answer a;
    int len = 0;
    a.status = vozo_recv_request_len(&ch_, &len);
    if (a.status != VOZO_OK) return a;
    std::vector<blobmsg_policy> pol{{"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}};
    pol.insert(pol.end(), want.begin(), want.end());
    std::vector<const blob_attr*> tb(pol.size());
    if (cli_blobmsg_parse(pol.data(), static_cast<int>(pol.size()), tb.data(), ch_.rbuf.data(), len) != 0) {
      a.status = VOZO_NET_DATA_ERR;
      return a;
    }
    a.eno = blobmsg_get_i32(tb[0]);
    a.estr = blobmsg_get_string(tb[1]);
    a.status = a.eno != 0 ? VOZO_SRV_ERR : VOZO_OK;
    a.tb.assign(tb.begin() + 2, tb.end());
    return a;
  }

  // Text command `code` on the reply transport (8): the reply text.
  Answer text_reply(int code, const std::string& text, std::string* reply) {
    Answer a = call(
        8,
        [&](blob_buf& b) {
          b.add_i64("fd", 0);
          b.add_i32("cmd", code);
          b.add_binary("data", text.c_str(), text.size() + 1);
          b.add_i32("olen", 0x80000);
        },
        {{"data", BLOB_ATTR_BINARY}});
    if (a.status == VOZO_OK && reply != nullptr) {
      const char* p = reinterpret_cast<const char*>(blobmsg_data(a.tb[0]));
      *reply = std::string(p, strnlen(p, blobmsg_data_len(a.tb[0])));
    }
    return a;
  }

  // Text command `code` on the transport without reply (20).
  Answer text(int code, const std::string& text) {
    return call(20, [&](blob_buf& b) {
      b.add_i64("fd", 0);
      b.add_i32("cmd", code);
      b.add_i32("len", static_cast<int32_t>(text.size() + 1));
      b.add_binary("data", text.c_str(), text.size() + 1);
    });
  }

  // First login scheme with "{SHA}" + Base64(SHA-1(passwd)) already made.
  Answer login1(const std::string& user, const std::string& sha_passwd) {
    return call(1, [&](blob_buf& b) {
      b.add_string("user", user);
      b.add_string("passwd", sha_passwd);
    });
  }

  void send_raw(const std::string& bytes) {
    ASSERT_EQ(write(conn_.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // True when the server closes the connection within `ms` (whatever it
  // sent before is read and dropped).
  bool closed_within(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{conn_.fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = recv(conn_.fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

  int fd() const { return conn_.fd; }

 private:
  net_conn conn_;
  vozo_chan ch_;
  blob_buf req_;
};

// The frame bytes of `cmd` with the root attribute `attr`.
inline std::string raw_frame(int cmd, const std::string& attr) {
  std::string f = {'Q', 'V', 1, static_cast<char>(cmd)};
  return f + attr;
}

// A text command (`code`, argument `arg`) with a reply on `c`: the answer,
// the reply's bytes in *out.
inline Answer text_command(Client& c, int code, const std::string& arg, std::string* out = nullptr,
                           int olen = 1 << 20) {
  Answer a = c.call(
      VOZO_CMD_IOCTL2,
      [&](blob_buf& b) {
        b.add_i64("fd", 0);
        b.add_i32("cmd", code);
        b.add_binary("data", arg.c_str(), arg.size() + 1);
        b.add_i32("olen", olen);
      },
      {{"data", BLOB_ATTR_BINARY}});
  if (a.status == VOZO_OK && out != nullptr)
    *out = std::string(reinterpret_cast<const char*>(blobmsg_data(a.tb[0])), blobmsg_data_len(a.tb[0]));
  return a;
}

}  // namespace e2e
