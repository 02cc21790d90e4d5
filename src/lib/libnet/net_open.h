// Opening a connection from a URL (`net_open3`) and the TCP connect under
// it (`sock_tcp_connect`). Any thread; the handle is the caller's.
#pragma once
#include <cstdint>
#include <string>

#include "libnet/net_conn.h"

// Proxy settings of a connect (protocol 0 = no proxy, numbers in
// proxy_conf.h). Hold the password in clear: never logged.
struct net_proxy_opts {
  int32_t proto = 0;
  std::string proto_name;  // as read from a profile or URL
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string passwd;
};

// Client socket options of a connect.
struct sock_cli_opts {
  int32_t connect_timeout_ms = 6000;  // limit of the whole connect
  uint32_t buf_size = 0;              // receive and send buffer; 0 = OS default
  uint32_t blocking = 0;              // one plain connect call, no time-out loop
  net_proxy_opts proxy;
  net_stop_ctl* stop = nullptr;  // checked while connecting
};

// Accepted schemes and the TLS ones.
bool net_scheme_ok(const std::string& proto);
bool net_scheme_tls(const std::string& proto);

// Opens `c` from `url` (schemes tcp, tcps, http, https, qvp, qvps, and
// "net://mem" for the memory loopback). `opts` may be null: the connect
// time-out then comes from the URL's "connect_timeout". The proxy comes
// from the query ("proxy_url", then the profile "proxy") or http_proxy
// (conf_proxy_get). 0, or a negative value with `e` filled (e must not be
// null).
int net_open3(net_conn* c, const char* url, const sock_cli_opts* opts, errp* e);

// A connected non-blocking TCP socket with TCP_NODELAY, or -1 with `e`
// filled: -40 "connection timeout", -14 "connection aborted" (stop),
// -461 "connection refused", -2 for a name that does not resolve. With a
// proxy in `opts`, the socket is the tunnel through it (proxy_tcp_connect).
int sock_tcp_connect(const char* host, uint16_t port, const sock_cli_opts* opts, errp* e);
