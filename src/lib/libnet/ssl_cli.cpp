// The TLS client (see ssl_cli.h): one immutable configuration per set of
// settings, the handshake, and the reasons a server is refused.
#include "libnet/ssl_cli.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "liblog/log2.h"
#include "libnet/ssl_io.h"

namespace {

constexpr const char* kTag = "sslcli";
// A name a setting or peer may still give: it used to force the static-RSA
// AES-256-CBC suite, which is no longer offered; it gets the default list.
constexpr const char* kRetiredName = "aes_256_ecb";

// What makes two configurations differ.
struct conf_key {
  bool verify = true;
  std::string ca_file;
  bool operator<(const conf_key& o) const { return std::tie(verify, ca_file) < std::tie(o.verify, o.ca_file); }
};

}  // namespace

struct ssl_cli_conf {
  ssl_ctx_ptr ctx;
};

namespace {

std::mutex g_mu;
std::map<conf_key, std::shared_ptr<ssl_cli_conf>> g_confs;  // guarded by g_mu

std::string hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// The SHA-256 of a certificate's DER bytes (32 raw bytes), or empty.
std::string cert_sha256(X509* crt) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (crt == nullptr || X509_digest(crt, EVP_sha256(), sum, &n) != 1) return {};
  return std::string(reinterpret_cast<char*>(sum), n);
}

// Called by the library for every certificate of the chain (the server's
// own at depth 0), once per problem found and once when it passes. With a
// pin, the server's certificate must be exactly the pinned one and
// nothing else about the chain counts. Without, the first problem is kept
// for the refusal's reason.
int verify_cb(int ok, X509_STORE_CTX* x) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* s = static_cast<ssl_conn*>(SSL_get_app_data(ssl));
  const int depth = X509_STORE_CTX_get_error_depth(x);
  if (depth == 0) {
    std::string sum = cert_sha256(X509_STORE_CTX_get_current_cert(x));
    s->seen_sha256 = hex(reinterpret_cast<const unsigned char*>(sum.data()), sum.size());
    if (!s->pin.empty()) {
      if (sum == s->pin) return 1;
      s->pin_mismatch = true;
      return 0;
    }
  } else if (!s->pin.empty()) {
    return 1;
  }
  if (!ok && s->verify_error == 0) s->verify_error = X509_STORE_CTX_get_error(x);
  return ok;
}

// A configuration for `k`, or null with the reason in `e`.
std::unique_ptr<ssl_cli_conf> conf_make(const conf_key& k, errp* e) {
  LOG2(LOG2_VERB, kTag, "==>");
  auto cf = std::make_unique<ssl_cli_conf>();
  ERR_clear_error();
  cf->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (cf->ctx == nullptr || !ssl_ctx_harden(cf->ctx.get())) {
    std::string why = ssl_err_text();
    LOG2(LOG2_ERR, kTag, "SSL_CTX_new failed: %s", why.c_str());
    ERRP_SET(e, VERR_GENERAL_FAILURE, "TLS client set-up failed: %s", why.c_str());
    return nullptr;
  }
  SSL_CTX* ctx = cf->ctx.get();
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (!k.verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return cf;
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    LOG2(LOG2_WARN, kTag, "the system's trusted CAs could not be read: %s\n", ssl_err_text().c_str());
  }
  if (!k.ca_file.empty() && SSL_CTX_load_verify_file(ctx, k.ca_file.c_str()) != 1) {
    std::string why = ssl_err_text();
    ERRP_SET(e, VERR_INVALID_PARAMETER, "ca_file [%s] cannot be used: %s", k.ca_file.c_str(),
             why.empty() ? "no certificate in it" : why.c_str());
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_cb);
  return cf;
}

std::shared_ptr<ssl_cli_conf> conf_for(const conf_key& k, errp* e) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_confs.find(k);
  if (it != g_confs.end()) return it->second;
  std::shared_ptr<ssl_cli_conf> cf = conf_make(k, e);
  if (cf != nullptr) g_confs.emplace(k, cf);
  return cf;
}

bool is_ip_literal(const std::string& host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// The name the certificate must be for: an IP address is matched against
// the certificate's IP entries and sends no server name (SNI); a host name
// is matched against its DNS entries and is sent as the server name.
bool set_peer_name(SSL* ssl, std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

// Why the server's certificate was refused, in the user's words.
std::string refusal_reason(const ssl_conn& s, const ssl_peer_check& chk) {
  if (s.pin_mismatch) {
    return "pin mismatch: the server's certificate has SHA-256 " + s.seen_sha256 + ", not the tls_pin given";
  }
  switch (s.verify_error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "unknown issuer (self-signed or signed by a CA that is not trusted; give ca_file= or tls_pin=)";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not valid yet";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "wrong host: the certificate is not for " + chk.host;
    case X509_V_ERR_CERT_REVOKED:
      return "certificate revoked";
    default:
      return X509_verify_cert_error_string(s.verify_error);
  }
}

}  // namespace

bool ssl_pin_parse(const std::string& text, std::string* raw) {
  std::string digits;
  for (char ch : text) {
    if (ch == ':') continue;
    if (!isxdigit(static_cast<unsigned char>(ch))) return false;
    digits += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  }
  if (digits.size() != 64) return false;
  raw->clear();
  for (size_t i = 0; i < digits.size(); i += 2) raw->push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return true;
}

int libssl_init() {
  errp e;
  if (conf_for(conf_key{}, &e) == nullptr) LOG2(LOG2_ERR, kTag, "ssl_cli_conf_new failed\n");
  return 0;
}

void libssl_exit() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_confs.clear();
}

ssl_cli_conf* ssl_cli_conf_new() {
  errp e;
  return conf_make(conf_key{}, &e).release();
}

void ssl_cli_conf_free(ssl_cli_conf* conf) { delete conf; }

void* ssl_cli_connect2(ssl_cli_conf* conf, net_conn* c, const char* cipher, int timeout_ms, int* err,
                       const ssl_peer_check* chk) {
  const ssl_peer_check def;
  const ssl_peer_check& k = chk != nullptr ? *chk : def;
  int dummy = 0;
  int& out = err != nullptr ? *err : dummy;
  out = SSL_CLI_ERR_FAILED;
  if (cipher != nullptr && strcmp(cipher, kRetiredName) == 0) {
    LOG2(LOG2_DBG, kTag, "cipher %s is no longer offered (static RSA, CBC): the default suites are used", cipher);
  }
  std::shared_ptr<ssl_cli_conf> held;
  if (conf == nullptr) {
    held = conf_for(conf_key{k.verify, k.ca_file}, &c->err);
    if (held == nullptr) return nullptr;
    conf = held.get();
  }
  std::unique_ptr<ssl_conn> s = ssl_conn_new(conf->ctx.get(), c, true);
  if (s == nullptr) {
    LOG2(LOG2_ERR, kTag, "SSL_new failed");
    return nullptr;
  }
  s->owner = held;
  if (k.verify) s->pin = k.pin;
  // (With a pin, verify_cb accepts the pinned certificate whatever names
  // it holds.)
  if (!k.host.empty() && !set_peer_name(s->ssl.get(), k.host)) {
    ERRP_SET(&c->err, VERR_INVALID_PARAMETER, "host name [%s] cannot be checked", k.host.c_str());
    return nullptr;
  }
  errp_set(&c->err, nullptr, 0, nullptr, 0, nullptr);
  int r = ssl_conn_handshake(s.get(), c, timeout_ms);
  // The pin is checked once more on the finished handshake: only exactly
  // that certificate is accepted.
  if (r == 0 && !s->pin.empty() && cert_sha256(SSL_get0_peer_certificate(s->ssl.get())) != s->pin) {
    s->pin_mismatch = true;
    r = VERR_GENERAL_FAILURE;
  }
  if (r != 0) {
    std::string text = r == VERR_GENERAL_FAILURE ? s->failure : verr2str(r);
    LOG2(LOG2_DBG, kTag, "SSL_do_handshake eno=%d err=[%s]", s->ssl_error, text.c_str());
    if (r != VERR_GENERAL_FAILURE) return nullptr;  // time-out or stop: c->err holds it
    if (s->pin_mismatch || s->verify_error != 0) {
      out = SSL_CLI_ERR_REFUSED;
      ERRP_SET(&c->err, VERR_AUTHENTICATION_FAILURE, "server certificate refused: %s",
               refusal_reason(*s, k).c_str());
    } else if (s->peer_eof) {
      out = SSL_CLI_ERR_RETRY;
      ERRP_SET(&c->err, VERR_TRY_AGAIN, "the server closed the connection during the TLS handshake");
    } else {
      ERRP_SET(&c->err, VERR_GENERAL_FAILURE, "TLS handshake failed: %s", text.c_str());
    }
    return nullptr;
  }
  if (!k.verify) {
    LOG2_SAY(LOG2_WARN, kTag, "server certificate of %s not verified (tls_verify=0): the connection may be "
         "read and changed by anyone on the way\n", k.host.c_str());
  }
  void* tls = s.get();
  ssl_conn_attach(c, std::move(s));
  return tls;
}

void* ssl_cli_connect(ssl_cli_conf* conf, net_conn* c, const char* cipher, int timeout_ms) {
  return ssl_cli_connect2(conf, c, cipher, timeout_ms, nullptr);
}
