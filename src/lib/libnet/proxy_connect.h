// The tunnel through a proxy: a TCP connect to the proxy, then the
// handshake of its protocol, after which the socket carries the byte
// stream to the destination like a direct connection.
//
// The handshakes read the proxy's replies through net_read with the
// handle's time-out; everything the proxy sends is checked before use. They
// never log a password or an authorisation value. Any thread; the handle is
// the caller's.
#pragma once
#include <cstdint>

#include "libnet/net_open.h"

// Longest HTTP CONNECT request, and longest proxy reply header read.
inline constexpr size_t PROXY_HTTP_REQ_MAX = 4096;
inline constexpr size_t PROXY_HTTP_HDR_MAX = 65536;
// Longest SOCKS5 user name, password or destination host name (one length byte).
inline constexpr size_t PROXY_SOCKS5_FIELD_MAX = 255;

// Connects to the proxy of `opts` and opens the tunnel to host:port. The
// connected socket, or -1 with `e` filled (the proxy socket is closed).
int proxy_tcp_connect(const char* host, uint16_t port, const sock_cli_opts* opts, errp* e);

// The handshakes over an open connection to the proxy `p`. 0, or -1 with
// `e` filled; the caller closes the connection on failure.
int proxy_http_init(net_conn* c, const char* host, uint16_t port, const net_proxy_opts* p, errp* e);
int proxy_sock4_init(net_conn* c, const char* host, uint16_t port, const net_proxy_opts* p, errp* e);
int proxy_sock5_init(net_conn* c, const char* host, uint16_t port, const net_proxy_opts* p, errp* e);
