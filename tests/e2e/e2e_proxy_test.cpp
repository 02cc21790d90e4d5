// A full mode=sync between a local tree and vozo through real proxies on
// 127.0.0.1: tinyproxy (HTTP CONNECT, open and with Basic authentication)
// and danted (SOCKS4, SOCKS5 open and with user and password), chosen by
// proxy_url, by a stored proxy profile, or by http_proxy. A wrong proxy
// password ends the run with the proxy's error and a non-zero status.
#include <stdlib.h>

#include <functional>
#include <memory>
#include <optional>

#include "common/proxy_servers.h"
#include "common/tls_certs.h"
#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;
using proxy_test::Danted;
using proxy_test::ProxyProcess;
using proxy_test::Tinyproxy;

// The proxy_url query item for `scheme` at `port` with `cred` ("user:pwd"
// or ""); the '@' is escaped inside the query value.
std::string proxy_url(const std::string& scheme, const std::string& cred, int port) {
  return "proxy_url=" + scheme + "://" + (cred.empty() ? "" : cred + "%40") + "127.0.0.1:" + std::to_string(port);
}

class ProxySync : public ::testing::Test {
 protected:
  void SetUp() override {
    make_rich_tree(src_);
    for (const char* v : {"http_proxy", "no_proxy", "NO_PROXY"}) unsetenv(v);
  }

  // Syncs the tree to a fresh destination through `query`, then pulls it
  // back, and checks both trees.
  void sync_both_ways(const std::string& query, const ProxyProcess& proxy) {
    const std::string dst = "/dst" + std::to_string(++n_);
    const std::string remote = server_.url(dst + "?" + query);
    Result r = zidi({"mode=sync", "flag=hardlinks,xattr", "if=" + src_.string(), "of=" + remote});
    ASSERT_EQ(r.status, 0) << r.err << proxy.log();
    expect_identical(src_, root_ / dst.substr(1));
    const fs::path back = tmp_.path() + "/back" + std::to_string(n_);
    r = zidi({"mode=sync", "flag=hardlinks,xattr", "if=" + remote, "of=" + back.string()});
    ASSERT_EQ(r.status, 0) << r.err << proxy.log();
    expect_identical(src_, back);
  }

  // A run through `query` that must fail with `text` on standard error.
  void expect_refused(const std::string& query, const std::string& text) {
    Result r = zidi({"mode=sync", "if=" + src_.string(), "of=" + server_.url("/never?" + query)});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(root_ / "never"));
  }

  temp_dir tmp_;
  fs::path src_ = tmp_.path() + "/src";
  fs::path root_ = tmp_.path() + "/root";
  Server server_{root_.string(), tmp_.path() + "/users.ini"};
  int n_ = 0;
};

TEST_F(ProxySync, ThroughTinyproxy) {
  Tinyproxy open_proxy;
  ASSERT_TRUE(open_proxy.ok()) << open_proxy.log();
  sync_both_ways(proxy_url("http", "", open_proxy.port()), open_proxy);
  EXPECT_NE(open_proxy.log().find("CONNECT"), std::string::npos);

  Tinyproxy auth_proxy("pu", "pw-good");
  ASSERT_TRUE(auth_proxy.ok()) << auth_proxy.log();
  sync_both_ways(proxy_url("http", "pu:pw-good", auth_proxy.port()), auth_proxy);
  expect_refused(proxy_url("http", "pu:wrong", auth_proxy.port()), "proxy user or pwd error");
}

TEST_F(ProxySync, ThroughDanted) {
  Danted open_proxy(false);
  ASSERT_TRUE(open_proxy.ok()) << open_proxy.log();
  sync_both_ways(proxy_url("socks4", "", open_proxy.port()), open_proxy);
  sync_both_ways(proxy_url("socks5", "", open_proxy.port()), open_proxy);

  Danted auth_proxy(true);
  ASSERT_TRUE(auth_proxy.ok()) << auth_proxy.log();
  sync_both_ways(proxy_url("socks5", std::string(proxy_test::kSocksUser) + ":" + auth_proxy.password(),
                           auth_proxy.port()),
                 auth_proxy);
  expect_refused(proxy_url("socks5", std::string(proxy_test::kSocksUser) + ":wrong", auth_proxy.port()),
                 "Proxy password or user name error");
}

TEST_F(ProxySync, ThroughAStoredProfile) {
  Danted proxy(true);
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  // The profile directory: qv_client.ini (no profiles needed) and
  // qv_proxy.ini with the password in hexadecimal.
  std::string hex;
  for (unsigned char ch : proxy.password()) {
    char b[3];
    snprintf(b, sizeof b, "%02x", ch);
    hex += b;
  }
  const std::string conf = tmp_.path() + "/conf";
  fs::create_directories(conf);
  write_file(conf + "/qv_client.ini", "");
  write_file(conf + "/qv_proxy.ini", "[corp]\nproto=socks5\nip=127.0.0.1\nport=" + std::to_string(proxy.port()) +
                                         "\nuser=" + proxy_test::kSocksUser + "\npwd=" + hex + "\n[bad]\nproto=socks5\n"
                                         "ip=127.0.0.1\nport=" + std::to_string(proxy.port()) +
                                         "\nuser=" + proxy_test::kSocksUser + "\npwd=776f6e67\n");
  chmod((conf + "/qv_proxy.ini").c_str(), 0600);
  setenv("QV_ENV_CONF_DIR", conf.c_str(), 1);
  sync_both_ways("proxy=corp", proxy);
  expect_refused("proxy=bad", "Proxy password or user name error");
  expect_refused("proxy=nosuch", "proxy name [nosuch] does not exist");
  unsetenv("QV_ENV_CONF_DIR");
}

TEST_F(ProxySync, ThroughTheHttpProxyVariable) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  sync_both_ways("x=1", proxy);
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
  // A dead proxy in the variable: the run fails unless no_proxy exempts the host.
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy_test::free_port())).c_str(), 1);
  expect_refused("x=1", "connection refused");
  setenv("no_proxy", "localhost,127.0.0.1", 1);
  sync_both_ways("x=1", proxy);
  unsetenv("no_proxy");
  unsetenv("http_proxy");
}

// qvps:// through each proxy: TLS runs end to end inside the tunnel, the
// server checked by its pin.
TEST_F(ProxySync, TlsThroughEachProxy) {
  const tls_certs& certs = test_certs();
  const std::string tls_root = tmp_.path() + "/tls_root";
  fs::create_directories(tls_root);
  Vozo tls({"root=" + tls_root, "users=" + tmp_.path() + "/users.ini", "login_delay_ms=0",
            "tls_cert=" + certs.crt("self"), "tls_key=" + certs.key("self")});
  Tinyproxy http_proxy("pu", "pw-good");
  Danted socks(true);
  Danted socks4(false);
  ASSERT_TRUE(http_proxy.ok() && socks.ok() && socks4.ok());
  const std::string cred = std::string(proxy_test::kSocksUser) + ":" + socks.password();
  const std::string queries[] = {proxy_url("http", "pu:pw-good", http_proxy.port()),
                                 proxy_url("socks5", cred, socks.port()), proxy_url("socks4", "", socks4.port())};
  int n = 0;
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    const std::string url = std::string("qvps://") + kUser + ":" + kPass + "@127.0.0.1:" +
                            std::to_string(tls.port()) + "/t" + std::to_string(++n) + "?tls_pin=" +
                            certs.pin("self") + "&" + q;
    Result r = zidi({"mode=sync", "flag=hardlinks,xattr", "if=" + src_.string(), "of=" + url});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_identical(src_, tls_root + "/t" + std::to_string(n));
  }
}

}  // namespace
