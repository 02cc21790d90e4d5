// net_open3: scheme check, time-outs from the URL query, connect. Logs show
// the URL only through url_safe_hide_fmt.
#include "libnet/net_open.h"

#include <cstring>

#include "libnet/proxy_conf.h"
#include "libnet/ssl_cli.h"
#include "libnet/url.h"
#include "libnet/url_query.h"
#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/utils/var_check.h"

namespace {
constexpr const char* kTag = "net";
constexpr int kReadTimeoutS = 15;
constexpr int kConnectTimeoutS = 6;
// The cipher name the opener asks for; every name gets the same
// forward-secret AEAD suites.
constexpr const char* kCipherName = "RC4-SHA";

// How a TLS connection checks the server, from the URL's query: "tls_pin"
// (the SHA-256 of the server's certificate), "ca_file" (more trusted CAs)
// and "tls_verify=0" (no check at all). 0, or -1 with the reason in `e`.
int peer_check_from_url(const char* url, const std::string& host, ssl_peer_check* chk, errp* e) {
  chk->host = host;
  chk->verify = url_get_query_int(url, "tls_verify", 1) != 0;
  chk->ca_file = url_get_query_str(url, "ca_file", "");
  std::string pin = url_get_query_str(url, "tls_pin", "");
  if (!pin.empty() && !ssl_pin_parse(pin, &chk->pin)) {
    LOG2(LOG2_ERR, kTag, "tls_pin [%s] is not a SHA-256\n", pin.c_str());
    ERRP_SET(e, VERR_INVALID_PARAMETER, "tls_pin is not a SHA-256 (64 hex digits, colons allowed)");
    return -1;
  }
  return 0;
}
}  // namespace

bool net_scheme_ok(const std::string& p) {
  return p == "tcp" || p == "tcps" || p == "http" || p == "https" || p == "qvp" || p == "qvps";
}
bool net_scheme_tls(const std::string& p) { return p == "tcps" || p == "https" || p == "qvps"; }

int net_open3(net_conn* c, const char* url, const sock_cli_opts* opts, errp* e) {
  PL_ASSERT(e != nullptr);
  url_info u;
  if (url == nullptr || url_parser(&u, url) != 0) {
    LOG2(LOG2_ERR, kTag, "url [%s] syntax error\n", url_safe_hide_fmt(url ? url : "").c_str());
    ERRP_SET(e, VERR_INVALID_PARAMETER, "url syntax error");
    return VERR_INVALID_PARAMETER;
  }
  if (u.protocol == "net" && u.host == "mem") {
    net_mem_open(c);
    return 0;
  }
  if (c->timeout_ms == 0) {
    int s = var_int_check("read_timeout", url_get_query_int(url, "read_timeout", kReadTimeoutS), 1, 600,
                          kReadTimeoutS);
    c->timeout_ms = s * 1000;
  }
  if (!net_scheme_ok(u.protocol)) {
    LOG2(LOG2_ERR, kTag, "unkouwn protocol [%s]\n", u.protocol.c_str());
    ERRP_SET(e, VERR_NOT_SUPPORTED, "unkouwn protocol");
    return VERR_NOT_SUPPORTED;
  }
  sock_cli_opts own;
  if (opts == nullptr) {
    int s = var_int_check("connect_timeout", url_get_query_int(url, "connect_timeout", kConnectTimeoutS), 1, 600,
                          kConnectTimeoutS);
    own.connect_timeout_ms = s * 1000;
    own.stop = c->stop;
  } else {
    own = *opts;
  }
  const std::string proxy_name = url_get_query_str(url, "proxy", "");
  const std::string proxy_url = url_get_query_str(url, "proxy_url", "");
  if (conf_proxy_get(proxy_url.c_str(), proxy_name.c_str(), u.host.c_str(), &own.proxy, e) < 0) {
    const std::string shown = proxy_url.empty() ? proxy_name : url_safe_hide_fmt(proxy_url.c_str());
    LOG2(LOG2_ERR, kTag, "conf_proxy_get [%s] error: %s", shown.c_str(), errp_str(e));
    if (e->code == 0) ERRP_SET(e, VERR_GENERAL_FAILURE, "proxy failed");
    // Say which proxy setting failed: the user wrote it in the URL or profile.
    e->msg = (proxy_url.empty() ? "proxy=" : "proxy_url=") + shown + ": " + errp_str(e);
    return -1;
  }
  opts = &own;
  uint16_t port = u.port;
  if (port == 0 && u.protocol == "http") port = 80;
  if (port == 0 && u.protocol == "https") port = 443;
  if (port == 0) {
    LOG2(LOG2_ERR, kTag, "needs to specify the port");
    ERRP_SET(e, VERR_INVALID_PARAMETER, "needs to specify the port");
    return -1;
  }
  const bool tls = net_scheme_tls(u.protocol);
  ssl_peer_check chk;
  if (tls && peer_check_from_url(url, u.host, &chk, e) != 0) return -1;
  for (int attempt = 0;; ++attempt) {
    net_close(c);
    c->type = NET_TCP_TYPE;
    int fd = sock_tcp_connect(u.host.c_str(), port, opts, e);
    if (fd < 0) {
      LOG2(LOG2_DBG, kTag, "tcp_connect %s error: %s\n", url_safe_hide_fmt(url).c_str(), errp_str(e));
      return -1;
    }
    c->fd = fd;
    if (!tls) return 0;
    // Nothing is sent before the handshake has verified the server.
    int err = 0;
    if (ssl_cli_connect2(nullptr, c, kCipherName, c->timeout_ms, &err, &chk) != nullptr) return 0;
    LOG2(LOG2_DBG, kTag, "ssl_cli_connect failed");
    errp why;
    errp_assign(&why, &c->err);
    net_close(c);
    if (attempt == 0 && err == SSL_CLI_ERR_RETRY) {
      LOG2(LOG2_DBG, kTag, "ssl_cli_connect aggin ...");
      net_reset_flags(c);
      continue;
    }
    // A refused server keeps its own code, so that no reconnect is tried;
    // a time-out or a stop keeps theirs for the exit status.
    int32_t code = VERR_GENERAL_FAILURE;
    if (err == SSL_CLI_ERR_REFUSED || why.code == VERR_TIMEOUT || why.code == VERR_CANCELLED_BY_USER) code = why.code;
    if (why.code == 0) {
      ERRP_SET(e, code, "ssl connection failed");
    } else {
      ERRP_SET(e, code, "ssl connection failed: %s", errp_str(&why));
    }
    return -1;
  }
}
