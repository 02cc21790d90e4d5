// zidi and vozo over TLS: a sync is as exact as over plain TCP, with the
// server checked by pin or by CA file; every kind of unacceptable server
// ends the run with status 1 and an "error:" line saying why, before
// anything reaches it; tls_verify=0 works and warns; vozo refuses an
// exposed key and keeps serving while a client stalls its handshake; and
// the bytes on the wire hold no file name or content.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "common/loopback.h"
#include "common/temp_dir.h"
#include "common/tls_certs.h"
#include "e2e/e2e_remote.h"

namespace {

using e2e::Result;
namespace fs = std::filesystem;

// A TCP relay on 127.0.0.1 in front of `target_port` that keeps a copy of
// every byte it forwards, both ways, for every connection: what a capture
// of the loopback traffic would show.
class Relay {
 public:
  explicit Relay(int target_port) : target_(target_port) {
    fd_ = loopback::listen_tcp(16, &port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : pumps_) t.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int a = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (a < 0) continue;
      int b = loopback::connect_tcp(target_);
      if (b < 0) {
        close(a);
        continue;
      }
      pumps_.emplace_back([this, a, b] { pump(a, b); });
    }
  }
  void pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    while (!stop_ && (p[0].fd >= 0 || p[1].fd >= 0)) {
      if (poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        int other = i == 0 ? b : a;
        if (n <= 0) {
          shutdown(other, SHUT_WR);
          p[i].fd = -1;
          continue;
        }
        {
          std::lock_guard<std::mutex> g(mu_);
          seen_.append(buf, static_cast<size_t>(n));
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = send(other, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) break;
          off += w;
        }
      }
    }
    close(a);
    close(b);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  int target_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // only the acceptor adds, joined after it
  std::mutex mu_;
  std::string seen_;  // guarded by mu_
};

// A plain TCP connection to 127.0.0.1:`port` that says nothing by itself.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = loopback::connect_tcp(port);
    if (fd_ < 0) ADD_FAILURE() << "connect failed";
  }
  ~RawClient() { close(fd_); }
  void send_raw(const std::string& bytes) {
    EXPECT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the server sends until it closes, within `ms`.
  std::string read_until_closed(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string got;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // True when the server closes the connection within `ms` (what it sent
  // before is dropped).
  bool closed_within(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

class TlsE2e : public ::testing::Test {
 protected:

  void SetUp() override {
    src_ = tmp_.file("src");
    e2e::make_small_tree(src_);
    e2e::write_file(src_ + "/secretname_7f3a.txt", "small file content 7f3a\n");
    std::mt19937 rng(7);
    std::string big(3 << 20, '\0');
    for (char& ch : big) ch = static_cast<char>(rng());
    big_chunk_ = big.substr(1 << 20, 64);
    e2e::write_file(src_ + "/big.bin", big);
    users_ = tmp_.file("users.ini");
    std::ofstream(users_) << "[" << e2e::kUser << "]\npasswd=" << e2e::kPass << "\n";
    chmod(users_.c_str(), 0600);
  }

  // A vozo serving `root` over TLS with certificate `cert`.
  std::unique_ptr<e2e::Vozo> tls_vozo(const std::string& root, const std::string& cert,
                                      std::vector<std::string> more = {}) {
    fs::create_directories(root);
    std::vector<std::string> args{"root=" + root, "users=" + users_, "login_delay_ms=0",
                                  "tls_cert=" + test_certs().crt(cert), "tls_key=" + test_certs().key(cert)};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<e2e::Vozo>(args);
  }
  static std::string url(const std::string& scheme, int port, const std::string& path, const std::string& query) {
    return scheme + "://" + e2e::kUser + ":" + e2e::kPass + "@127.0.0.1:" + std::to_string(port) + path +
           (query.empty() ? "" : "?" + query);
  }

  temp_dir tmp_;
  std::string src_, users_, big_chunk_;
};

TEST_F(TlsE2e, SyncWithPinIsAsExactAsOverPlainTcp) {
  const std::string tls_root = tmp_.file("tls_root"), plain_root = tmp_.file("plain_root");
  auto tls = tls_vozo(tls_root, "self");
  e2e::Server plain(plain_root, users_);
  const std::string pin = "tls_pin=" + test_certs().pin("self");
  Result r = e2e::zidi({"mode=sync", "if=" + src_, "of=" + url("qvps", tls->port(), "/dst", pin)});
  ASSERT_EQ(r.status, 0) << r.err;
  r = e2e::zidi({"mode=sync", "if=" + src_, "of=" + plain.url("/dst")});
  ASSERT_EQ(r.status, 0) << r.err;
  e2e::expect_identical(src_, tls_root + "/dst");
  e2e::expect_identical(plain_root + "/dst", tls_root + "/dst");
  // And back: a pull over TLS into an empty tree.
  const std::string back = tmp_.file("back");
  r = e2e::zidi({"mode=sync", "if=" + url("qvps", tls->port(), "/dst", pin), "of=" + back});
  ASSERT_EQ(r.status, 0) << r.err;
  e2e::expect_identical(src_, back);
}

TEST_F(TlsE2e, SyncWithTheCaFileOfTheServer) {
  const std::string root = tmp_.file("root");
  auto tls = tls_vozo(root, "good");
  Result r = e2e::zidi({"mode=sync", "if=" + src_,
                        "of=" + url("qvps", tls->port(), "/dst", "ca_file=" + test_certs().crt("ca"))});
  ASSERT_EQ(r.status, 0) << r.err;
  e2e::expect_identical(src_, root + "/dst");
}

TEST_F(TlsE2e, UnacceptableServersEndTheRunWithStatusOne) {
  struct row {
    const char* cert;
    std::string query;
    const char* why;
  };
  const std::string ca = "ca_file=" + test_certs().crt("ca");
  const row rows[] = {
      {"self", "", "unknown issuer"},
      {"good", "", "unknown issuer"},
      {"expired", ca, "certificate expired"},
      {"wronghost", ca, "wrong host"},
      {"self", "tls_pin=" + test_certs().pin("good"), "pin mismatch"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.cert) + " " + r.query);
    const std::string root = tmp_.file(std::string("root_") + r.cert);
    auto tls = tls_vozo(root, r.cert);
    Result z = e2e::zidi({"mode=sync", "if=" + src_, "of=" + url("qvps", tls->port(), "/dst", r.query)});
    EXPECT_EQ(z.status, 1) << z.err;
    EXPECT_NE(z.err.find(std::string(": ssl connection failed: server certificate refused: ") + r.why),
              std::string::npos)
        << z.err;
    EXPECT_FALSE(fs::exists(root + "/dst"));  // nothing reached the server
  }
}

TEST_F(TlsE2e, VerificationOffWorksAndWarns) {
  const std::string root = tmp_.file("root");
  auto tls = tls_vozo(root, "expired");
  Result r = e2e::run_zidi({"mode=sync", "if=" + src_, "of=" + url("qvps", tls->port(), "/dst", "tls_verify=0")},
                           true);
  ASSERT_EQ(r.status, 0) << r.err;
  e2e::expect_identical(src_, root + "/dst");
  EXPECT_NE((r.out + r.err).find("not verified (tls_verify=0)"), std::string::npos);
  // Without the console log the user is told too, once for all the run's
  // connections.
  fs::remove_all(root + "/dst");
  r = e2e::run_zidi({"mode=sync", "if=" + src_, "of=" + url("qvps", tls->port(), "/dst", "tls_verify=0")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "warning: server certificate of 127.0.0.1 not verified (tls_verify=0): the connection may be read and "
            "changed by anyone on the way\n");
}

TEST_F(TlsE2e, VozoRefusesAKeyOthersCanRead) {
  const std::string key = tmp_.file("exposed.key");
  fs::copy_file(test_certs().key("good"), key);
  chmod(key.c_str(), 0640);
  fs::create_directories(tmp_.file("root"));
  Result r = e2e::run_bin(VOZO_BIN, {"root=" + tmp_.file("root"), "users=" + users_, "listen=127.0.0.1", "port=0",
                                     "tls_cert=" + test_certs().crt("good"), "tls_key=" + key});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("may be read by group or others"), std::string::npos) << r.err;
  r = e2e::run_bin(VOZO_BIN, {"root=" + tmp_.file("root"), "users=" + users_, "listen=127.0.0.1", "port=0",
                              "tls_cert=" + test_certs().crt("good"), "tls_key=" + test_certs().key("self")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("does not belong to the certificate"), std::string::npos) << r.err;
}

// A client that connects and stays silent, and one that sends garbage,
// hold up neither the acceptor nor other sessions, and are dropped after
// the read time-out.
TEST_F(TlsE2e, StalledHandshakesDoNotBlockOthers) {
  const std::string root = tmp_.file("root");
  auto tls = tls_vozo(root, "self", {"read_timeout_s=2"});
  RawClient silent(tls->port());
  RawClient garbage(tls->port());
  garbage.send_raw("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(garbage.closed_within(1500));
  Result r = e2e::zidi({"mode=sync", "if=" + src_,
                        "of=" + url("qvps", tls->port(), "/dst", "tls_pin=" + test_certs().pin("self"))});
  ASSERT_EQ(r.status, 0) << r.err;
  e2e::expect_identical(src_, root + "/dst");
  EXPECT_TRUE(silent.closed_within(4000));
}

// A client that does not start a TLS handshake (a zidi given qvp://, an
// HTTP request) gets a TLS alert record, fatal "unexpected_message", then
// the end of the connection: a plain client can tell a TLS port from a
// daemon that went away.
TEST_F(TlsE2e, APlainClientGetsATlsAlert) {
  auto tls = tls_vozo(tmp_.file("root"), "self");
  for (const std::string& first : {std::string("QV\x01\x01\x00\x00\x00\x08", 8), std::string("GET / HTTP/1.0\r\n\r\n")}) {
    RawClient plain(tls->port());
    plain.send_raw(first);
    EXPECT_EQ(plain.read_until_closed(3000), std::string("\x15\x03\x03\x00\x02\x02\x0a", 7));
  }
}

// The bytes between zidi and vozo: in clear over qvp:// (the check can
// see names and data), none of it over qvps://.
TEST_F(TlsE2e, WireShowsNoNameOrContent) {
  const std::string tls_root = tmp_.file("tls_root"), plain_root = tmp_.file("plain_root");
  auto tls = tls_vozo(tls_root, "self");
  e2e::Server plain(plain_root, users_);
  Relay tls_wire(tls->port()), plain_wire(plain.port());
  Result r = e2e::zidi({"mode=sync", "if=" + src_,
                        "of=" + url("qvps", tls_wire.port(), "/dst", "tls_pin=" + test_certs().pin("self"))});
  ASSERT_EQ(r.status, 0) << r.err;
  r = e2e::zidi({"mode=sync", "if=" + src_, "of=" + url("qvp", plain_wire.port(), "/dst", "")});
  ASSERT_EQ(r.status, 0) << r.err;
  e2e::expect_identical(src_, tls_root + "/dst");
  const std::string on_plain = plain_wire.seen(), on_tls = tls_wire.seen();
  EXPECT_GT(on_tls.size(), 3u << 20);
  for (const std::string& needle : {std::string("secretname_7f3a"), big_chunk_, std::string("deep"),
                                    std::string(e2e::kUser)}) {
    EXPECT_NE(on_plain.find(needle), std::string::npos);
    EXPECT_EQ(on_tls.find(needle), std::string::npos);
  }
}

}  // namespace
