// The TLS session of a connection handle, shared by the client and the
// server side: an OpenSSL session over the handle's non-blocking socket
// (through a small BIO of our own, so that sends never raise SIGPIPE and
// socket errors land in the handle's error context), the handshake loop,
// the read and write procedures installed on the handle (`ssl_recv_proc`,
// `ssl_send_proc`), and the protocol settings both sides share: TLS 1.2
// and 1.3 only, forward-secret AEAD suites only.
//
// Every wait is a poll of at most one slice (300 ms reading, 500 ms
// writing), so the handle's cancel flag and stop control end a TLS read or
// write as quickly as a plain one. The session belongs to the handle
// (`net_conn::tls`) and is freed by `net_close`; one thread uses it.
#pragma once
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libnet/net_conn.h"

struct ssl_deleter {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ssl_ptr = std::unique_ptr<SSL, ssl_deleter>;
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_deleter>;

struct ssl_conn {
  ssl_ptr ssl;
  net_conn* conn = nullptr;           // the handle whose socket the BIO uses
  std::shared_ptr<const void> owner;  // keeps the configuration alive
  std::vector<uint8_t> peeked;        // plaintext read ahead by net_peek
  bool peer_eof = false;              // the socket read end-of-stream
  // While `ssl_send_proc` runs, the records are gathered here and sent in
  // large writes (one wake-up of the reader per batch, not per record);
  // the procedure sends everything before it returns.
  bool gather = false;
  std::vector<uint8_t> out;
  size_t out_sent = 0;
  // Why the last handshake failed: SSL_get_error's code and the library's
  // text (or what the BIO saw).
  int ssl_error = 0;
  std::string failure;
  // Client verification of this connection (see ssl_cli.cpp).
  std::string pin;           // 32 raw bytes of the pinned SHA-256, or empty
  bool pin_mismatch = false;
  int verify_error = 0;      // the first X509_V_ERR_* of the chain, or 0
  std::string seen_sha256;   // hex SHA-256 of the certificate the server sent
};

// Applies the settings both ends share to `ctx`: protocol versions, suites,
// buffer modes. False when the library refuses one of them.
bool ssl_ctx_harden(SSL_CTX* ctx);
// A session for `ctx` over the socket of `c`, or null (the reason in
// c->err). `client` chooses the handshake's role.
std::unique_ptr<ssl_conn> ssl_conn_new(SSL_CTX* ctx, net_conn* c, bool client);
// Runs the handshake within `timeout_ms`, answering the handle's cancel and
// stop. 0; VERR_CANCELLED_BY_USER / VERR_TIMEOUT; or VERR_GENERAL_FAILURE
// with s->ssl_error and s->failure set.
int ssl_conn_handshake(ssl_conn* s, net_conn* c, int timeout_ms);
// Hands `s` to the handle: c->tls and the TLS read/write procedures.
void ssl_conn_attach(net_conn* c, std::unique_ptr<ssl_conn> s);
// Sends the close-notify (without waiting) and frees the handle's session.
void ssl_conn_close(net_conn* c);
// The texts of the library's queued errors of this thread (which it
// clears), joined by "; ", or empty.
std::string ssl_err_text();

int ssl_recv_proc(net_conn* c, void* buf, int len);
int ssl_send_proc(net_conn* c, void* buf, int len);
// Plaintext already received and not yet read (see net_peek).
int ssl_peek(net_conn* c, void* buf, int len);
bool ssl_pending(net_conn* c);
