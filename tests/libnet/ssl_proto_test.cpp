// Which TLS versions and suites each side of libnet accepts, with the
// openssl command as the other end: TLS 1.2 and 1.3 with forward-secret
// AEAD suites are spoken; TLS 1.1, static RSA, CBC and CCM8 are not, on
// the server side (against `openssl s_client`) and on the client side
// (against `openssl s_server`, which can still be made to speak them).
#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/test_io.h"
#include "common/tls_certs.h"
#include "libnet/net_open.h"
#include "libnet/ssl_srv.h"

namespace {

// libnet's TLS server with certificate `name` for one connection: the
// handshake, then one byte read. `handshaken` tells whether it completed.
struct one_shot_server {
  uint16_t port = 0;
  int fd = -1;
  bool handshaken = false;
  ssl_srv_conf_ptr conf;
  std::thread t;
  explicit one_shot_server(const std::string& name) {
    fd = loopback::listen_tcp(4, &port);
    errp e;
    conf = ssl_srv_conf_load(test_certs().crt(name), test_certs().key(name), &e);
    t = std::thread([this] {
      pollfd p{fd, POLLIN, 0};
      if (conf == nullptr || poll(&p, 1, 5000) <= 0) return;
      net_conn c;
      net_sock_attach(&c, accept4(fd, nullptr, nullptr, SOCK_CLOEXEC), 3000);
      errp e;
      if (ssl_srv_accept(conf.get(), &c, 3000, &e) != 0) return;
      handshaken = true;
      char b;
      net_read(&c, &b, 1);
    });
  }
  ~one_shot_server() {
    if (t.joinable()) t.join();
    close(fd);
  }
};

TEST(SslProtoTest, ServerSpeaksOnlyTls12And13WithAeadSuites) {
  struct row {
    const char* cert;
    std::string args;
    const char* negotiated;  // "Cipher is ..." of s_client, or null: refused
  };
  const row rows[] = {
      {"self", "-tls1_3", "TLS_AES_128_GCM_SHA256"},
      {"self", "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
      {"self", "-tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"rsa", "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"self", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", nullptr},
      {"rsa", "-tls1_2 -cipher AES128-SHA", nullptr},            // static RSA, CBC
      {"rsa", "-tls1_2 -cipher AES256-SHA", nullptr},            // suite 53
      {"rsa", "-tls1_2 -cipher AES128-GCM-SHA256", nullptr},     // static RSA, AEAD
      {"self", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", nullptr},  // CBC
      {"self", "-tls1_2 -cipher ECDHE-ECDSA-AES128-CCM8", nullptr},
      {"self", "-tls1_3 -ciphersuites TLS_AES_128_CCM_8_SHA256", nullptr},
      {"self", "-tls1_3 -ciphersuites TLS_AES_128_CCM_SHA256", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.cert) + " " + r.args);
    one_shot_server srv(r.cert);
    ASSERT_NE(srv.conf, nullptr);
    auto [out, status] = test_io::run_command("echo | timeout 10 openssl s_client -connect 127.0.0.1:" +
                                              std::to_string(srv.port) + " " + r.args + " 2>&1");
    srv.t.join();
    if (r.negotiated != nullptr) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(out.find(std::string("Cipher is ") + r.negotiated), std::string::npos) << out;
      EXPECT_TRUE(srv.handshaken);
    } else {
      EXPECT_NE(status, 0) << out;
      EXPECT_FALSE(srv.handshaken);
    }
  }
}

// `openssl s_server` on a port of 127.0.0.1 the system chose, for one
// connection; stopped when destroyed.
class openssl_server {
 public:
  explicit openssl_server(const std::string& args) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    const std::string cmd = "exec openssl s_server -accept 127.0.0.1:0 -naccept 1 " + args;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];  // held open: s_server ends on end of input
    out_ = out[0];
    // Its "ACCEPT 127.0.0.1:PORT" line, within 5 s.
    std::string text;
    pollfd p{out_, POLLIN, 0};
    while (text.find('\n', text.find("ACCEPT")) == std::string::npos && poll(&p, 1, 5000) > 0) {
      char buf[256];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    size_t at = text.find("ACCEPT 127.0.0.1:");
    if (at != std::string::npos) port_ = std::stoi(text.substr(at + 17));
  }
  ~openssl_server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (out_ >= 0) close(out_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, out_ = -1, port_ = 0;
};

TEST(SslProtoTest, ClientRefusesOldProtocolsAndWeakSuites) {
  struct row {
    const char* cert;
    std::string args;
    bool accepted;
  };
  const row rows[] = {
      {"self", "-tls1_3", true},
      {"self", "-tls1_2", true},
      {"rsa", "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", true},
      {"self", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
      {"rsa", "-tls1_2 -cipher AES128-SHA", false},
      {"rsa", "-tls1_2 -cipher AES256-SHA", false},
      {"self", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", false},
      {"self", "-tls1_2 -cipher ECDHE-ECDSA-AES128-CCM8", false},
      {"self", "-tls1_3 -ciphersuites TLS_AES_128_CCM_8_SHA256", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.cert) + " " + r.args);
    openssl_server srv("-cert " + test_certs().crt(r.cert) + " -key " + test_certs().key(r.cert) + " " + r.args);
    ASSERT_GT(srv.port(), 0);
    net_conn c;
    errp e;
    const std::string url =
        "qvps://127.0.0.1:" + std::to_string(srv.port()) + "/?tls_pin=" + test_certs().pin(r.cert);
    int rc = net_open3(&c, url.c_str(), nullptr, &e);
    if (r.accepted) {
      EXPECT_EQ(rc, 0) << errp_str(&e);
    } else {
      EXPECT_LT(rc, 0);
      EXPECT_EQ(e.msg.rfind("ssl connection failed: TLS handshake failed", 0), 0u) << e.msg;
    }
    net_close(&c);
  }
}

// The negative rows above mean something only if the openssl command can
// still speak TLS 1.1 and the static-RSA suites: it does, to itself.
TEST(SslProtoTest, OpensslCommandStillSpeaksWhatWeRefuse) {
  for (const std::string args : {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", "-tls1_2 -cipher AES128-SHA"}) {
    SCOPED_TRACE(args);
    openssl_server srv("-cert " + test_certs().crt("rsa") + " -key " + test_certs().key("rsa") + " " + args);
    ASSERT_GT(srv.port(), 0);
    auto [out, status] = test_io::run_command("echo | timeout 10 openssl s_client -connect 127.0.0.1:" +
                                              std::to_string(srv.port()) + " " + args + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("Cipher is (NONE)"), std::string::npos) << out;
  }
}

}  // namespace
