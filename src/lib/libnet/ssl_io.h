// The TLS session of a connection handle, shared by the client and the
// server side: the mbedtls context over the handle's non-blocking socket,
// the handshake loop, and the read and write procedures installed on the
// handle (`ssl_recv_proc`, `ssl_send_proc`).
//
// Every wait is a poll of at most one slice (300 ms reading, 500 ms
// writing), so the handle's cancel flag and stop control end a TLS read or
// write as quickly as a plain one. The session belongs to the handle
// (`net_conn::tls`) and is freed by `net_close`; one thread uses it.
#pragma once
#include <mbedtls/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libnet/net_conn.h"

struct ssl_conn {
  ssl_conn();
  ~ssl_conn();
  ssl_conn(const ssl_conn&) = delete;
  ssl_conn& operator=(const ssl_conn&) = delete;

  mbedtls_ssl_context ssl;
  std::shared_ptr<const void> owner;  // keeps the configuration alive
  std::vector<uint8_t> peeked;        // plaintext read ahead by net_peek
  // Client verification of this connection (see ssl_cli.cpp).
  std::string pin;           // 32 raw bytes of the pinned SHA-256, or empty
  bool pin_mismatch = false;
  std::string seen_sha256;   // hex SHA-256 of the certificate the server sent
};

// Sets `s` up with `conf` over the socket of `c`. 0 or an mbedtls code.
int ssl_conn_setup(ssl_conn* s, const mbedtls_ssl_config* conf, net_conn* c);
// Runs the handshake within `timeout_ms`, answering the handle's cancel and
// stop. 0, an mbedtls code, or VERR_CANCELLED_BY_USER / VERR_TIMEOUT.
int ssl_conn_handshake(ssl_conn* s, net_conn* c, int timeout_ms);
// Hands `s` to the handle: c->tls and the TLS read/write procedures.
void ssl_conn_attach(net_conn* c, std::unique_ptr<ssl_conn> s);
// Sends the close-notify (without waiting) and frees the handle's session.
void ssl_conn_close(net_conn* c);
// The library's text of an mbedtls code.
std::string ssl_err_text(int code);

int ssl_recv_proc(net_conn* c, void* buf, int len);
int ssl_send_proc(net_conn* c, void* buf, int len);
// Plaintext already received and not yet read (see net_peek).
int ssl_peek(net_conn* c, void* buf, int len);
bool ssl_pending(net_conn* c);
