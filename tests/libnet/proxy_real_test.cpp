// net_open3 through real proxy servers on 127.0.0.1 (tinyproxy, danted) to
// an echo server: every protocol, with and without authentication, and the
// errors a wrong password gives.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/loopback.h"
#include "common/proxy_servers.h"
#include "libnet/net_open.h"

namespace {

using proxy_test::Danted;
using proxy_test::Tinyproxy;

// Echoes every connection on 127.0.0.1 until destroyed.
class echo_server {
 public:
  echo_server() {
    // The socket and port are set before the thread starts and stay unchanged until it has been
    // joined, so both sides can use them without a lock.
    fd_ = loopback::listen_tcp(16, &port_);
    thread_ = std::thread([this] {
      for (;;) {
        int s = accept(fd_, nullptr, nullptr);
        // A failed accept ends the loop; that is how the destructor's shutdown gets through. A
        // connection accepted just as stop_ is set is closed unserved.
        if (s < 0 || stop_) {
          if (s >= 0) close(s);
          return;
        }
        // The detached thread holds nothing but its own socket, by value, so it may outlive the
        // echo_server. It ends when its peer closes.
        std::thread([s] {
          char b[4096];
          ssize_t n;
          while ((n = recv(s, b, sizeof b, 0)) > 0) send(s, b, static_cast<size_t>(n), MSG_NOSIGNAL);
          close(s);
        }).detach();
      }
    });
  }
  ~echo_server() {
    // The order matters: stop_ is set before shutdown wakes the blocked accept, and the descriptor
    // is closed only after the join, so the thread cannot call accept on a number that has been
    // reused.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Opens tcp://127.0.0.1:<echo>/ with `query` and checks a round trip.
// "" on success, else the error text.
std::string talk(const echo_server& echo, const std::string& query) {
  net_conn c;
  errp e;
  // An empty query leaves a bare "/?", so the environment variables alone decide about a proxy.
  const std::string url = "tcp://127.0.0.1:" + std::to_string(echo.port()) + "/?" + query;
  if (net_open3(&c, url.c_str(), nullptr, &e) != 0) return errp_str(&e);
  const std::string msg = "ping through the tunnel";
  // A short count is a failure too, so the caller gets "write" or "read" instead of an empty
  // string.
  if (net_write(&c, msg.data(), static_cast<int>(msg.size())) != static_cast<int>(msg.size())) return "write";
  std::string back(msg.size(), '\0');
  if (net_read(&c, back.data(), static_cast<int>(back.size())) != static_cast<int>(back.size())) return "read";
  return back == msg ? "" : "garbled: " + back;
}

std::string at(const std::string& scheme, const std::string& cred, int port) {
  return "proxy_url=" + scheme + "://" + cred + "127.0.0.1:" + std::to_string(port);
}

TEST(ProxyRealTest, HttpConnectThroughTinyproxy) {
  echo_server echo;
  Tinyproxy open_proxy;
  ASSERT_TRUE(open_proxy.ok()) << open_proxy.log();
  EXPECT_EQ(talk(echo, at("http", "", open_proxy.port())), "");

  Tinyproxy auth_proxy("pu", "pw-good");
  ASSERT_TRUE(auth_proxy.ok()) << auth_proxy.log();
  EXPECT_EQ(talk(echo, at("http", "pu:pw-good%40", auth_proxy.port())), "");
  EXPECT_EQ(talk(echo, at("http", "pu:wrong%40", auth_proxy.port())), "proxy user or pwd error");
  // Sending no credentials ends in the same text as sending wrong ones.
  EXPECT_EQ(talk(echo, at("http", "", auth_proxy.port())), "proxy user or pwd error");
}

TEST(ProxyRealTest, SocksThroughDanted) {
  echo_server echo;
  Danted open_proxy(false);
  ASSERT_TRUE(open_proxy.ok()) << open_proxy.log();
  EXPECT_EQ(talk(echo, at("socks4", "", open_proxy.port())), "");
  EXPECT_EQ(talk(echo, at("socks5", "", open_proxy.port())), "");

  Danted auth_proxy(true);
  ASSERT_TRUE(auth_proxy.ok()) << auth_proxy.log();
  const std::string user = proxy_test::kSocksUser;
  EXPECT_EQ(talk(echo, at("socks5", user + ":" + auth_proxy.password() + "%40", auth_proxy.port())), "")
      << auth_proxy.log();
  EXPECT_EQ(talk(echo, at("socks5", user + ":wrong%40", auth_proxy.port())), "Proxy password or user name error");
  // Without credentials the client offers only the method that needs none, so the handshake fails
  // at the method choice, before any password is checked. Hence a different text from the line
  // above.
  EXPECT_EQ(talk(echo, at("socks5", "", auth_proxy.port())), "Proxy read return error");
}

TEST(ProxyRealTest, SocksTargetRefused) {
  Danted proxy(false);
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  // The target port has no listener, while the proxy itself is reachable. The capitalised text
  // below is the one for SOCKS reply code 5, so the refusal was reported by the proxy and not by a
  // direct connect.
  const int closed = proxy_test::free_port();
  net_conn c;
  errp e;
  const std::string url = "tcp://127.0.0.1:" + std::to_string(closed) + "/?" + at("socks5", "", proxy.port());
  EXPECT_NE(net_open3(&c, url.c_str(), nullptr, &e), 0);
  EXPECT_STREQ(errp_str(&e), "Connection refused!");
}

TEST(ProxyRealTest, HttpProxyVariableAndNoProxy) {
  echo_server echo;
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  const std::string was_http = getenv("http_proxy") ? getenv("http_proxy") : "";
  // Through the variable's proxy: the proxy logs the CONNECT.
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  EXPECT_EQ(talk(echo, ""), "");
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
  // A proxy that does not exist: only the no_proxy exemption lets it through.
  const std::string dead = "127.0.0.1:" + std::to_string(proxy_test::free_port());
  setenv("http_proxy", ("http://" + dead).c_str(), 1);
  EXPECT_EQ(talk(echo, ""), "proxy " + dead + ": connection refused");
  setenv("no_proxy", "localhost,127.0.0.1", 1);
  EXPECT_EQ(talk(echo, ""), "");
  unsetenv("no_proxy");
  if (was_http.empty())
    unsetenv("http_proxy");
  else
    setenv("http_proxy", was_http.c_str(), 1);
}

}  // namespace
