// proxy_tcp_connect: the direct connect to the proxy, then the handshake of
// its protocol over a temporary handle bounded by the connect time-out.
#include "libnet/proxy_connect.h"

#include <string>

#include "libnet/proxy_conf.h"
#include "liblog/log2.h"

namespace {
constexpr const char* kTag = "net";
}  // namespace

int proxy_tcp_connect(const char* host, uint16_t port, const sock_cli_opts* opts, errp* e) {
  LOG2(LOG2_VERB, kTag, "==>\n");
  const net_proxy_opts& p = opts->proxy;
  sock_cli_opts direct = *opts;  // the caller's options stay as they are
  direct.proxy = net_proxy_opts{};
  const int fd = sock_tcp_connect(p.host.c_str(), p.port, &direct, e);
  if (fd < 0) {
    LOG2(LOG2_DBG, kTag, "connect proxy server %s:%d failed\n", p.host.c_str(), p.port);
    // The failure concerns the proxy, not the host behind it.
    if (e != nullptr) e->msg = "proxy " + p.host + ":" + std::to_string(p.port) + ": " + errp_str(e);
    return -1;
  }
  LOG2(LOG2_DBG, kTag, "connect proxy ip=%s port=%d ok!\n", p.host.c_str(), p.port);
  net_conn c;
  net_sock_attach(&c, fd, opts->connect_timeout_ms);
  c.stop = opts->stop;
  int r = -1;
  switch (p.proto) {
    case NET_PROXY_HTTP:
      r = proxy_http_init(&c, host, port, &p, e);
      break;
    case NET_PROXY_SOCKS4:
      r = proxy_sock4_init(&c, host, port, &p, e);
      break;
    case NET_PROXY_SOCKS5:
      r = proxy_sock5_init(&c, host, port, &p, e);
      break;
    default:
      ERRP_SET(e, VERR_GENERAL_FAILURE, "Unsupported proxy type=%d", p.proto);
      break;
  }
  if (r != 0) return -1;  // the handle closes the proxy socket
  c.fd = -1;              // the tunnel now belongs to the caller
  return fd;
}
