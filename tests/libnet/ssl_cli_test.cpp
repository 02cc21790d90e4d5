// The TLS client and server of libnet against real sockets on 127.0.0.1,
// with certificates made for the test: handshake and I/O, verification
// (CA file, pin, unknown issuer, expired, wrong host, verification off),
// the retry when the server closes during the handshake, the suites and
// server name a ClientHello offers, and time-outs and cancellation of TLS
// reads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "common/tls_certs.h"
#include "libnet/net_open.h"
#include "libnet/ssl_cli.h"
#include "libnet/ssl_io.h"
#include "libnet/ssl_srv.h"

namespace {

// A listening socket on 127.0.0.1 with a system-chosen port.
struct listener {
  int fd = -1;
  uint16_t port = 0;
  listener() {
    // listen_tcp fills in the port, which the tests then put into their URLs.
    fd = loopback::listen_tcp(8, &port);
  }
  ~listener() { close(fd); }
  // The next connection within `ms`, or -1.
  int accept_within(int ms) const {
    pollfd p{fd, POLLIN, 0};
    // A time-out (0) and a poll error (-1) both give -1, so a server thread whose client never
    // comes ends by itself and can be joined.
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

class SslTest : public ::testing::Test {
 protected:

  // A TLS server with certificate `name` that accepts one connection and
  // then runs `session` on it (on its own thread, joined by the caller).
  std::thread serve_one(const std::string& name, std::function<void(net_conn*)> session) {
    errp e;
    // The configuration is loaded on the calling thread, before the server thread that uses it
    // exists. Every call replaces conf_, so the previous thread has to be joined before serve_one
    // is called again.
    conf_ = ssl_srv_conf_load(test_certs().crt(name), test_certs().key(name), &e);
    EXPECT_NE(conf_, nullptr) << errp_str(&e);
    return std::thread([this, session] {
      int fd = l_.accept_within(5000);
      if (fd < 0) return;
      net_conn c;
      net_sock_attach(&c, fd, 5000);
      // The thread needs an errp of its own: the outer one is gone as soon as serve_one returns.
      errp e;
      // After a failed handshake the session is not run, which is what the verification table
      // relies on to show that a refused server receives nothing.
      if (ssl_srv_accept(conf_.get(), &c, 5000, &e) != 0) return;
      session(&c);
    });
  }

  std::string url(const std::string& query) const {
    return "qvps://127.0.0.1:" + std::to_string(l_.port) + "/" + (query.empty() ? "" : "?" + query);
  }

  listener l_;
  ssl_srv_conf_ptr conf_;
};

// Reads what the client sends and answers it reversed.
void echo_reversed(net_conn* c) {
  char buf[5];
  // A read that returns fewer than five bytes ends the session with no answer, and the client's
  // own read then fails the test.
  if (net_read(c, buf, sizeof buf) != sizeof buf) return;
  std::string back(std::rbegin(buf), std::rend(buf));
  net_write(c, back.data(), static_cast<int>(back.size()));
  char more;
  // Waiting here keeps the server's side of the connection alive while the client reads the answer
  // and closes.
  net_read(c, &more, 1);  // until the client closes
}

TEST_F(SslTest, HandshakeAndExactIoWithCaFile) {
  std::thread srv = serve_one("good", echo_reversed);
  net_conn c;
  errp e;
  ASSERT_EQ(net_open3(&c, url("ca_file=" + test_certs().crt("ca")).c_str(), nullptr, &e), 0) << errp_str(&e);
  // A TLS context on the connection shows that the bytes below do not travel over a plain socket.
  ASSERT_NE(c.tls, nullptr);
  EXPECT_EQ(net_write(&c, "hello", 5), 5);
  char buf[5];
  EXPECT_EQ(net_read(&c, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "olleh");
  EXPECT_EQ(net_close(&c), 0);
  // Closing also has to reset the TLS pointer and the read hook, so the object does not go on
  // referring to a finished session.
  EXPECT_EQ(c.tls, nullptr);
  EXPECT_EQ(c.read_proc, nullptr);
  srv.join();
}

// Large writes leave in batches of records: every byte arrives, in order,
// both ways, and a write ends only when all of it has been sent.
TEST_F(SslTest, LargeTransfersArriveExactlyBothWays) {
  constexpr int kLen = 5 * 1024 * 1024 + 3;
  std::vector<char> data(kLen);
  for (int i = 0; i < kLen; ++i) data[i] = static_cast<char>((static_cast<uint32_t>(i) * 7919u) >> 3);
  std::thread srv = serve_one("good", [&](net_conn* c) {
    std::vector<char> got(kLen);
    if (net_read(c, got.data(), kLen) != kLen) return;
    net_write(c, got.data(), kLen);  // back as received
    char more;
    net_read(c, &more, 1);
  });
  net_conn c;
  errp e;
  ASSERT_EQ(net_open3(&c, url("ca_file=" + test_certs().crt("ca")).c_str(), nullptr, &e), 0) << errp_str(&e);
  EXPECT_EQ(net_write(&c, data.data(), kLen), kLen);
  std::vector<char> back(kLen);
  EXPECT_EQ(net_read(&c, back.data(), kLen), kLen);
  EXPECT_TRUE(back == data);
  net_close(&c);
  srv.join();
}

// A peer that stops reading: the write's batch cannot leave; a stop ends
// the write within a slice.
TEST_F(SslTest, CancelEndsABlockedTlsWriteWithinASlice) {
  std::atomic<bool> done{false};
  std::thread srv = serve_one("good", [&](net_conn*) {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  net_conn c;
  c.timeout_ms = 30000;
  errp e;
  ASSERT_EQ(net_open3(&c, url("ca_file=" + test_certs().crt("ca")).c_str(), nullptr, &e), 0) << errp_str(&e);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.cancel.store(1);
  });
  std::vector<char> big(64 * 1024 * 1024);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(net_write(&c, big.data(), static_cast<int>(big.size())), -1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(c.err.code, VERR_CANCELLED_BY_USER);
  EXPECT_LT(ms, 1500);
  stopper.join();
  done = true;
  net_close(&c);
  srv.join();
}

// Every way a server is refused, and the ways it is accepted.
TEST_F(SslTest, VerificationTable) {
  struct row {
    const char* cert;
    std::string query;
    std::string refusal;  // empty: accepted
    std::string host = "127.0.0.1";
  };
  const std::string ca = "ca_file=" + test_certs().crt("ca");
  const std::string self_pin = test_certs().pin("self");
  std::string upper_colons;
  for (size_t i = 0; i < self_pin.size(); i += 2) {
    upper_colons += (i ? ":" : "") + self_pin.substr(i, 2);
  }
  for (char& ch : upper_colons) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  const row rows[] = {
      {"good", ca, ""},
      {"self", "tls_pin=" + self_pin, ""},
      {"self", "tls_pin=" + upper_colons, ""},
      {"self", "tls_verify=0", ""},
      {"good", "", "unknown issuer"},
      {"self", "", "unknown issuer"},
      {"self", ca, "unknown issuer"},
      {"expired", ca, "certificate expired"},
      {"wronghost", ca, "wrong host: the certificate is not for 127.0.0.1"},
      {"good", "tls_pin=" + self_pin, "pin mismatch: the server's certificate has SHA-256 " + test_certs().pin("good")},
      // An address matches IP entries only, a name DNS entries only.
      {"dnsip", ca, "wrong host: the certificate is not for 127.0.0.1"},
      {"localhost", ca, "", "localhost"},
      {"good", ca, "wrong host: the certificate is not for localhost", "localhost"},
      {"wronghost", "tls_pin=" + test_certs().pin("wronghost"), ""},  // a pin accepts whatever names it holds
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.cert) + " " + r.query);
    std::atomic<bool> reached{false};
    std::thread srv = serve_one(r.cert, [&](net_conn* c) {
      char b;
      if (net_read(c, &b, 1) == 1) reached = true;
    });
    net_conn c;
    errp e;
    std::string u = url(r.query);
    u.replace(u.find("127.0.0.1"), 9, r.host);
    int rc = net_open3(&c, u.c_str(), nullptr, &e);
    if (r.refusal.empty()) {
      EXPECT_EQ(rc, 0) << errp_str(&e);
      EXPECT_EQ(net_write(&c, "x", 1), 1);
    } else {
      EXPECT_LT(rc, 0);
      EXPECT_EQ(e.code, VERR_AUTHENTICATION_FAILURE);
      EXPECT_NE(e.msg.find("ssl connection failed: server certificate refused: " + r.refusal),
                std::string::npos)
          << e.msg;
    }
    net_close(&c);
    srv.join();
    EXPECT_EQ(reached.load(), r.refusal.empty());  // nothing reaches a refused server
  }
}

// Two threads connect at the same time, one pinning a self-signed server,
// the other trusting a CA for another server: neither setting leaks into
// the other's handshakes.
TEST_F(SslTest, ConcurrentHandshakesKeepTheirOwnSettings) {
  constexpr int kRounds = 8;
  // Each server has its own port and certificate, so the two clients share nothing but the
  // process.
  struct server {
    listener l;
    ssl_srv_conf_ptr conf;
    std::thread t;
  } a, b;
  errp e;
  a.conf = ssl_srv_conf_load(test_certs().crt("self"), test_certs().key("self"), &e);
  b.conf = ssl_srv_conf_load(test_certs().crt("good"), test_certs().key("good"), &e);
  // Checked before any thread is started, so a failed load can return without leaving a thread
  // unjoined.
  ASSERT_TRUE(a.conf && b.conf);
  for (server* s : {&a, &b}) {
    s->t = std::thread([s] {
      for (int i = 0; i < kRounds; ++i) {
        int fd = s->l.accept_within(5000);
        if (fd < 0) return;
        net_conn c;
        net_sock_attach(&c, fd, 5000);
        errp e;
        // The result is not looked at here; success is counted on the client side.
        ssl_srv_accept(s->conf.get(), &c, 5000, &e);
      }
    });
  }
  // Both client threads add to this counter, so it has to be atomic.
  std::atomic<int> ok{0};
  auto client = [&](int port, const std::string& query) {
    for (int i = 0; i < kRounds; ++i) {
      net_conn c;
      errp e;
      std::string u = "qvps://127.0.0.1:" + std::to_string(port) + "/?" + query;
      if (net_open3(&c, u.c_str(), nullptr, &e) == 0) ++ok;
    }
  };
  // Each setting fails against the other server: the pin does not match "good", and the CA did not
  // issue "self". A leaked setting would make a connection fail and leave the total below 2 * 8 =
  // 16.
  std::thread pinning([&] { client(a.l.port, "tls_pin=" + test_certs().pin("self")); });
  std::thread trusting([&] { client(b.l.port, "ca_file=" + test_certs().crt("ca")); });
  pinning.join();
  trusting.join();
  a.t.join();
  b.t.join();
  EXPECT_EQ(ok.load(), 2 * kRounds);
}

// The expired certificate would be refused if it were checked. Two connections must give two
// warnings, so one warning per process is not enough.
TEST_F(SslTest, VerificationOffWarnsEveryConnection) {
  log_capture logs;
  for (int i = 0; i < 2; ++i) {
    std::thread srv = serve_one("expired", [](net_conn*) {});
    net_conn c;
    errp e;
    EXPECT_EQ(net_open3(&c, url("tls_verify=0").c_str(), nullptr, &e), 0) << errp_str(&e);
    net_close(&c);
    srv.join();
  }
  EXPECT_EQ(logs.count("not verified (tls_verify=0)"), 2);
}

// A server that closes during the handshake: -52, tried exactly twice.
// The ClientHellos it saw tell which suites were offered.
struct closing_server {
  listener l;
  std::vector<std::string> hellos;
  std::thread t;
  explicit closing_server(int expect) {
    t = std::thread([this, expect] {
      // One round more than expected: the extra accept waits only 300 ms and catches a surplus
      // attempt. With expect 2, a third connection would make hellos three entries long.
      for (int i = 0; i < expect + 1; ++i) {
        int fd = l.accept_within(i < expect ? 5000 : 300);
        if (fd < 0) return;
        std::string hello;
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        // Closing a TCP socket with unread data can send a reset, which the client would see as a
        // different error from a plain end of stream. So the input is drained until 200 ms pass in
        // silence.
        while (poll(&p, 1, 200) > 0) {  // everything the client sends, then close: a clean end
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          hello.append(buf, static_cast<size_t>(n));
        }
        // Written without a lock: tests must join t before they look at hellos.
        hellos.push_back(hello);
        close(fd);
      }
    });
  }
  ~closing_server() {
    // A test may have joined the thread already. Otherwise it is joined here, before the members
    // it uses are destroyed.
    if (t.joinable()) t.join();
  }
};

// The cipher suites of a ClientHello record (TLS 1.2 and 1.3 alike).
std::vector<int> offered_suites(const std::string& rec) {
  std::vector<int> out;
  // The cast to unsigned char keeps bytes above 127 from turning negative, and at() throws on a
  // record that is cut short.
  auto u8 = [&](size_t i) { return static_cast<int>(static_cast<unsigned char>(rec.at(i))); };
  // The sum is 43, the offset of the session id's length byte. With an empty session id the suite
  // list's length is at 44, with a 32-byte one at 76.
  size_t at = 5 + 4 + 2 + 32;  // record header, handshake header, version, random
  at += 1 + u8(at);            // session id
  // The length counts bytes, high byte first, and a suite takes two of them. The bytes 0x00 0x35
  // give suite 53.
  int len = u8(at) << 8 | u8(at + 1);
  for (int i = 0; i < len; i += 2) out.push_back(u8(at + 2 + i) << 8 | u8(at + 3 + i));
  return out;
}

// What every ClientHello must offer: the TLS 1.3 suites without CCM and
// the TLS 1.2 ECDHE suites with AES-GCM or ChaCha20-Poly1305, nothing else
// but the renegotiation signal.
void expect_forward_secret_aead_only(const std::string& hello) {
  const std::vector<int> allowed = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xc02f, 0xc030, 0xcca8, 0xcca9};
  std::vector<int> suites = offered_suites(hello);
  suites.erase(std::remove(suites.begin(), suites.end(), 0x00ff), suites.end());
  std::sort(suites.begin(), suites.end());
  EXPECT_EQ(suites, allowed);
}

TEST(SslRetryTest, ServerClosingDuringHandshakeIsTriedExactlyTwice) {
  closing_server srv(2);
  log_capture logs;
  net_conn c;
  errp e;
  std::string url = "qvps://127.0.0.1:" + std::to_string(srv.l.port) + "/";
  EXPECT_LT(net_open3(&c, url.c_str(), nullptr, &e), 0);
  srv.t.join();
  EXPECT_EQ(srv.hellos.size(), 2u);
  EXPECT_EQ(e.code, VERR_GENERAL_FAILURE);
  EXPECT_EQ(e.msg.rfind("ssl connection failed", 0), 0u) << e.msg;
  EXPECT_EQ(logs.count("ssl_cli_connect failed"), 2);
  EXPECT_EQ(logs.count("ssl_cli_connect aggin ..."), 1);
  EXPECT_EQ(logs.count("err=[the peer closed the connection]"), 2);
  ASSERT_FALSE(srv.hellos.empty());
  expect_forward_secret_aead_only(srv.hellos[0]);
}

// The retired name that used to force static-RSA AES-256-CBC (suite 53)
// gets the default suites.
TEST(SslRetryTest, RetiredCipherNameGetsTheDefaultSuites) {
  closing_server srv(1);
  log_capture logs;
  net_conn c;
  sock_cli_opts o;
  errp e;
  int fd = sock_tcp_connect("127.0.0.1", srv.l.port, &o, &e);
  ASSERT_GE(fd, 0);
  c.fd = fd;
  int err = 0;
  EXPECT_EQ(ssl_cli_connect2(nullptr, &c, "aes_256_ecb", 5000, &err), nullptr);
  EXPECT_EQ(err, SSL_CLI_ERR_RETRY);
  srv.t.join();
  ASSERT_EQ(srv.hellos.size(), 1u);
  expect_forward_secret_aead_only(srv.hellos[0]);
  EXPECT_TRUE(logs.has("cipher aes_256_ecb is no longer offered"));
  net_close(&c);
}

// A host name travels as the server name (SNI); an address never does.
TEST(SslRetryTest, ServerNameIsSentForHostNamesOnly) {
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    closing_server srv(2);
    net_conn c;
    errp e;
    std::string url = "qvps://" + host + ":" + std::to_string(srv.l.port) + "/";
    EXPECT_LT(net_open3(&c, url.c_str(), nullptr, &e), 0);
    srv.t.join();
    ASSERT_FALSE(srv.hellos.empty());
    EXPECT_EQ(srv.hellos[0].find(host) != std::string::npos, host == "localhost");
  }
}

TEST_F(SslTest, SilentPeerReadEndsAfterTheTimeout) {
  std::atomic<bool> done{false};
  // The server keeps the connection open without sending, so the client's read can end neither
  // with data nor with a close.
  std::thread srv = serve_one("good", [&](net_conn*) {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  net_conn c;
  c.timeout_ms = 700;
  errp e;
  ASSERT_EQ(net_open3(&c, url("ca_file=" + test_certs().crt("ca")).c_str(), nullptr, &e), 0) << errp_str(&e);
  char buf[16];
  auto t0 = std::chrono::steady_clock::now();
  // A time-out returns 0, and c.err.code tells what ended the read. The lower bound of 650 ms
  // leaves a little slack below the configured 700.
  EXPECT_EQ(net_read(&c, buf, sizeof buf), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(c.err.code, VERR_TIMEOUT);
  EXPECT_GE(ms, 650);
  EXPECT_LT(ms, 2000);
  // Has to be set before the join, or the session would loop forever and the join with it.
  done = true;
  srv.join();
}

TEST_F(SslTest, CancelEndsABlockedTlsReadWithinASlice) {
  std::atomic<bool> done{false};
  std::thread srv = serve_one("good", [&](net_conn*) {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  net_conn c;
  // Far longer than the one second allowed below, so a quick return can only come from the
  // cancellation.
  c.timeout_ms = 30000;
  errp e;
  ASSERT_EQ(net_open3(&c, url("ca_file=" + test_certs().crt("ca")).c_str(), nullptr, &e), 0) << errp_str(&e);
  std::thread stopper([&] {
    // The delay gives the read time to block first. It is part of the measured time, so about 800
    // ms remain for the read to notice the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.cancel.store(1);
  });
  char buf[16];
  auto t0 = std::chrono::steady_clock::now();
  // Cancellation returns -1, unlike the 0 of a time-out.
  EXPECT_EQ(net_read(&c, buf, sizeof buf), -1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(c.err.code, VERR_CANCELLED_BY_USER);
  EXPECT_LT(ms, 1000);
  stopper.join();
  done = true;
  srv.join();
}

// The server side: a client that sends nothing never completes a handshake;
// the server gives up after its time-out.
TEST_F(SslTest, ServerHandshakeGivesUpOnASilentClient) {
  errp e;
  conf_ = ssl_srv_conf_load(test_certs().crt("good"), test_certs().key("good"), &e);
  ASSERT_NE(conf_, nullptr);
  // A plain TCP connection that never sends a ClientHello. It succeeds before accept is called
  // because the kernel completes it in the listen queue.
  int cfd = loopback::connect_tcp(l_.port);
  ASSERT_GE(cfd, 0);
  int fd = l_.accept_within(2000);
  ASSERT_GE(fd, 0);
  net_conn s;
  net_sock_attach(&s, fd, 500);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ssl_srv_accept(conf_.get(), &s, 500, &e), -1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(e.code, VERR_TIMEOUT);
  EXPECT_LT(ms, 1500);
  // The client stays open until here; closing it earlier would end the handshake with an end of
  // stream instead of the time-out under test.
  close(cfd);
}

TEST_F(SslTest, ServerRefusesExposedOrMismatchedKeys) {
  errp e;
  temp_dir d;
  std::string exposed = d.file("exposed.key");
  // The key is copied so that changing its mode does not touch the shared one other tests load.
  std::filesystem::copy_file(test_certs().key("good"), exposed);
  chmod(exposed.c_str(), 0640);
  EXPECT_EQ(ssl_srv_conf_load(test_certs().crt("good"), exposed, &e), nullptr);
  EXPECT_NE(e.msg.find("may be read by group or others (mode 640)"), std::string::npos) << e.msg;
  // Mode 640 lets only the group read and 604 only others, so each permission is shown to be
  // enough for a refusal on its own.
  chmod(exposed.c_str(), 0604);
  EXPECT_EQ(ssl_srv_conf_load(test_certs().crt("good"), exposed, &e), nullptr);
  // Both files are valid in themselves, but the key is of another certificate.
  EXPECT_EQ(ssl_srv_conf_load(test_certs().crt("good"), test_certs().key("self"), &e), nullptr);
  EXPECT_NE(e.msg.find("does not belong to the certificate"), std::string::npos) << e.msg;
  EXPECT_EQ(ssl_srv_conf_load(d.file("none.crt"), test_certs().key("good"), &e), nullptr);
  EXPECT_NE(e.msg.find("cannot be loaded"), std::string::npos) << e.msg;
}

TEST(SslPinTest, ParsesHexWithColonsInAnyCase) {
  std::string raw;
  // A pin is 64 hex digits for the 32 bytes of a SHA-256, so each "AA" becomes one byte 0xaa.
  EXPECT_TRUE(ssl_pin_parse(std::string(64, 'A'), &raw));
  EXPECT_EQ(raw, std::string(32, '\xaa'));
  // The colon is not counted: 2 + 62 digits make the required 64.
  EXPECT_TRUE(ssl_pin_parse("0f:" + std::string(62, '0'), &raw));
  EXPECT_EQ(raw[0], '\x0f');
  // The refusals: one digit short, one byte too long (66 digits are 33 bytes), the right length
  // with a character that is not hex, and an empty string.
  EXPECT_FALSE(ssl_pin_parse(std::string(63, 'a'), &raw));
  EXPECT_FALSE(ssl_pin_parse(std::string(66, 'a'), &raw));
  EXPECT_FALSE(ssl_pin_parse(std::string(63, 'a') + "g", &raw));
  EXPECT_FALSE(ssl_pin_parse("", &raw));
}

}  // namespace
