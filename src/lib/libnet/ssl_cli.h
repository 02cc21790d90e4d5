// The TLS client: configurations, the handshake with its error mapping,
// and the check of the server's identity.
//
// A server is verified by default: its chain against the system's trusted
// CAs (plus `ca_file` when given) and its host name (an IP address against
// the certificate's IP entries), or, with a pin, the SHA-256 of its
// certificate alone. Only `verify = false` skips the check.
// A configuration is never changed once made: every distinct set of
// settings (verification, CA file) gets its own, kept
// for the life of the process, so concurrent handshakes with different
// settings cannot see each other's. Any thread.
#pragma once
#include <string>

#include "libnet/net_conn.h"

// Error output of a failed handshake: the peer closed the connection
// (the opener tries once more), any other failure, and a server whose
// identity was refused (the reason is in the handle's error context).
inline constexpr int SSL_CLI_ERR_RETRY = VERR_TRY_AGAIN;
inline constexpr int SSL_CLI_ERR_FAILED = VERR_GENERAL_FAILURE;
inline constexpr int SSL_CLI_ERR_REFUSED = VERR_AUTHENTICATION_FAILURE;

// How a connection checks the server.
struct ssl_peer_check {
  bool verify = true;    // false: anything is accepted (with a warning)
  std::string host;      // the name the certificate must be for
  std::string ca_file;   // extra trusted CAs (PEM), or empty
  std::string pin;       // 32 raw bytes: accept exactly this certificate
};

// Reads a pin text (64 hex digits, colons allowed, any case) into 32 raw
// bytes. False when it is not one.
bool ssl_pin_parse(const std::string& text, std::string* raw);

struct ssl_cli_conf;

// Creates the shared default configuration when it does not exist yet.
// Returns 0; a failure is logged and leaves it absent.
int libssl_init();
// Frees every configuration (live connections keep theirs until closed).
void libssl_exit();
// A new default configuration (system CAs, the default suites), or null.
// The caller owns it.
ssl_cli_conf* ssl_cli_conf_new();
void ssl_cli_conf_free(ssl_cli_conf* conf);

// The client handshake over the connected socket of `c`. `conf` null: the
// configuration for `chk` (the default check when null); a given `conf` is
// used as it is (its CA chain), with the host and pin of `chk`. `cipher`
// is a name peers and settings may give; every name (including the
// retired "aes_256_ecb") gets the default suites.
// Success: the TLS session is the handle's (c->tls, read/write procedures)
// and is returned. Null on failure, with SSL_CLI_ERR_* in `err` (may be
// null) and the reason in c->err.
void* ssl_cli_connect2(ssl_cli_conf* conf, net_conn* c, const char* cipher, int timeout_ms, int* err,
                       const ssl_peer_check* chk = nullptr);
void* ssl_cli_connect(ssl_cli_conf* conf, net_conn* c, const char* cipher, int timeout_ms);
