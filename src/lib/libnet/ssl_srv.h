// The TLS server side: a configuration loaded once from a certificate and
// a private key, and the handshake of one accepted connection.
//
// TLS 1.2 and 1.3 are offered with the forward-secret AEAD suites of
// ssl_io.h, and no session resumption. The configuration is read-only
// after loading and shared by every session; each handshake runs on its
// session's thread.
#pragma once
#include <memory>
#include <string>

#include "libnet/net_conn.h"

struct ssl_srv_conf;
struct ssl_srv_conf_deleter {
  void operator()(ssl_srv_conf* c) const;
};
using ssl_srv_conf_ptr = std::unique_ptr<ssl_srv_conf, ssl_srv_conf_deleter>;

// Loads the PEM certificate (chain) and private key. Refuses a key file
// that group or others may read, a file that does not load, and a key that
// does not belong to the certificate. Null with the reason in `e`; the
// reason never holds key material.
ssl_srv_conf_ptr ssl_srv_conf_load(const std::string& cert_file, const std::string& key_file, errp* e);

// Runs the server handshake on the accepted socket of `c` within
// `timeout_ms`, answering the handle's cancel flag. 0: the handle reads and
// writes through TLS from now on. -1: the reason is in `e`.
int ssl_srv_accept(const ssl_srv_conf* conf, net_conn* c, int timeout_ms, errp* e);
