// net_open3: scheme check, time-outs from the URL query, connect. Logs show
// the URL only through url_safe_hide_fmt.
#include "libnet/net_open.h"

#include <cstring>

#include "libnet/proxy_conf.h"
#include "libnet/url.h"
#include "libnet/url_query.h"
#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/utils/var_check.h"

namespace {
constexpr const char* kTag = "net";
constexpr int kReadTimeoutS = 15;
constexpr int kConnectTimeoutS = 6;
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
  if (net_scheme_tls(u.protocol)) {
    // Refuse before connecting: never fall back to plain text for a TLS URL.
    ERRP_SET(e, VERR_GENERAL_FAILURE, "ssl connection failed: TLS is not available in this build");
    return -1;
  }
  net_close(c);
  c->type = NET_TCP_TYPE;
  int fd = sock_tcp_connect(u.host.c_str(), port, opts, e);
  if (fd < 0) {
    LOG2(LOG2_DBG, kTag, "tcp_connect %s error: %s\n", url_safe_hide_fmt(url).c_str(), errp_str(e));
    return -1;
  }
  c->fd = fd;
  return 0;
}
