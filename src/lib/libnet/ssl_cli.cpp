// The TLS client (see ssl_cli.h): one immutable configuration per set of
// settings, the handshake, and the reasons a server is refused.
#include "libnet/ssl_cli.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "liblog/log2.h"
#include "libnet/ssl_io.h"

namespace {

constexpr const char* kTag = "sslcli";
constexpr const char* kPers = "ssl_client";
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kForcedName = "aes_256_ecb";
constexpr int kForcedSuite = 53;  // TLS_RSA_WITH_AES_256_CBC_SHA
constexpr int kForcedList[] = {kForcedSuite, 0};

// What makes two configurations differ.
struct conf_key {
  bool forced = false;
  bool verify = true;
  std::string ca_file;
  bool operator<(const conf_key& o) const {
    return std::tie(forced, verify, ca_file) < std::tie(o.forced, o.verify, o.ca_file);
  }
};

}  // namespace

struct ssl_cli_conf {
  ssl_cli_conf() {
    mbedtls_ssl_config_init(&conf);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_entropy_init(&entropy);
    mbedtls_x509_crt_init(&ca);
  }
  ~ssl_cli_conf() {
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&ca);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  ssl_cli_conf(const ssl_cli_conf&) = delete;
  ssl_cli_conf& operator=(const ssl_cli_conf&) = delete;

  mbedtls_ssl_config conf;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  mbedtls_x509_crt ca;  // trusted CAs when verifying
};

namespace {

std::mutex g_mu;
std::map<conf_key, std::shared_ptr<ssl_cli_conf>> g_confs;  // guarded by g_mu

// A configuration for `k`, or null with the reason in `e`.
std::unique_ptr<ssl_cli_conf> conf_make(const conf_key& k, errp* e) {
  LOG2(LOG2_VERB, kTag, "==>");
  auto cf = std::make_unique<ssl_cli_conf>();
  if (mbedtls_ctr_drbg_seed(&cf->drbg, mbedtls_entropy_func, &cf->entropy,
                            reinterpret_cast<const unsigned char*>(kPers), strlen(kPers)) != 0) {
    LOG2(LOG2_ERR, kTag, "mbedtls_ctr_drbg_seed failed");
    ERRP_SET(e, VERR_GENERAL_FAILURE, "mbedtls_ctr_drbg_seed failed");
    return nullptr;
  }
  if (mbedtls_ssl_config_defaults(&cf->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    LOG2(LOG2_ERR, kTag, "mbedtls_ssl_config_defaults failed");
    ERRP_SET(e, VERR_GENERAL_FAILURE, "mbedtls_ssl_config_defaults failed");
    return nullptr;
  }
  mbedtls_ssl_conf_ciphersuites(&cf->conf, k.forced ? kForcedList : mbedtls_ssl_list_ciphersuites());
  mbedtls_ssl_conf_rng(&cf->conf, mbedtls_ctr_drbg_random, &cf->drbg);
  if (!k.verify) {
    mbedtls_ssl_conf_authmode(&cf->conf, MBEDTLS_SSL_VERIFY_NONE);
    return cf;
  }
  if (mbedtls_x509_crt_parse_file(&cf->ca, kSystemCaBundle) < 0) {
    LOG2(LOG2_WARN, kTag, "system CA bundle %s could not be read\n", kSystemCaBundle);
  }
  if (!k.ca_file.empty()) {
    int r = mbedtls_x509_crt_parse_file(&cf->ca, k.ca_file.c_str());
    if (r != 0) {
      std::string why = r < 0 ? ssl_err_text(r) : std::to_string(r) + " certificate(s) not understood";
      ERRP_SET(e, VERR_INVALID_PARAMETER, "ca_file [%s] cannot be used: %s", k.ca_file.c_str(), why.c_str());
      return nullptr;
    }
  }
  mbedtls_ssl_conf_ca_chain(&cf->conf, &cf->ca, nullptr);
  mbedtls_ssl_conf_authmode(&cf->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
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

std::string hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Called by the library for every certificate of the chain, the server's
// own last (depth 0). With a pin, the server's certificate must be exactly
// the pinned one and nothing else about the chain counts.
int verify_cb(void* data, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  auto* s = static_cast<ssl_conn*>(data);
  if (depth > 0) {
    if (!s->pin.empty()) *flags = 0;
    return 0;
  }
  unsigned char sum[32];
  mbedtls_sha256_ret(crt->raw.p, crt->raw.len, sum, 0);
  s->seen_sha256 = hex(sum, sizeof sum);
  if (s->pin.empty()) return 0;
  if (s->pin.size() == sizeof sum && memcmp(s->pin.data(), sum, sizeof sum) == 0) {
    *flags = 0;
  } else {
    s->pin_mismatch = true;
    *flags |= MBEDTLS_X509_BADCERT_OTHER;
  }
  return 0;
}

// Why the server's certificate was refused, in the user's words.
std::string refusal_reason(const ssl_conn& s, const ssl_peer_check& chk) {
  if (s.pin_mismatch) {
    return "pin mismatch: the server's certificate has SHA-256 " + s.seen_sha256 + ", not the tls_pin given";
  }
  uint32_t flags = mbedtls_ssl_get_verify_result(&s.ssl);
  std::string why;
  auto add = [&why](const std::string& t) { why += (why.empty() ? "" : ", ") + t; };
  if (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
    add("unknown issuer (self-signed or signed by a CA that is not trusted; give ca_file= or tls_pin=)");
  }
  if (flags & MBEDTLS_X509_BADCERT_EXPIRED) add("certificate expired");
  if (flags & MBEDTLS_X509_BADCERT_FUTURE) add("certificate not valid yet");
  if (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) add("wrong host: the certificate is not for " + chk.host);
  if (flags & MBEDTLS_X509_BADCERT_REVOKED) add("certificate revoked");
  if (why.empty()) {
    char text[512];
    mbedtls_x509_crt_verify_info(text, sizeof text, "", flags);
    for (char& ch : text) {
      if (ch == '\n') ch = ' ';
    }
    why = text;
  }
  return why;
}

// A TLS context set up with `conf` over `c`, or null.
std::unique_ptr<ssl_conn> ssl_context_malloc(const mbedtls_ssl_config* conf, net_conn* c) {
  auto s = std::make_unique<ssl_conn>();
  if (ssl_conn_setup(s.get(), conf, c) != 0) {
    LOG2(LOG2_ERR, kTag, "mbedtls_ssl_setup failed");
    return nullptr;
  }
  return s;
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
  const bool forced = cipher != nullptr && strcmp(cipher, kForcedName) == 0;
  if (forced) LOG2(LOG2_DBG, kTag, "force_ciphersuite=%d", kForcedSuite);
  std::shared_ptr<ssl_cli_conf> held;
  if (conf == nullptr) {
    held = conf_for(conf_key{forced, k.verify, k.ca_file}, &c->err);
    if (held == nullptr) return nullptr;
    conf = held.get();
  }
  std::unique_ptr<ssl_conn> s = ssl_context_malloc(&conf->conf, c);
  if (s == nullptr) return nullptr;
  s->owner = held;
  if (k.verify) {
    s->pin = k.pin;
    mbedtls_ssl_set_verify(&s->ssl, verify_cb, s.get());
  }
  if (!k.host.empty()) mbedtls_ssl_set_hostname(&s->ssl, k.host.c_str());
  errp_set(&c->err, nullptr, 0, nullptr, 0, nullptr);
  int r = ssl_conn_handshake(s.get(), c, timeout_ms);
  if (r != 0) {
    std::string text = r > -100 ? verr2str(r) : ssl_err_text(r);
    LOG2(LOG2_DBG, kTag, "mbedtls_ssl_handshake eno=%d err=[%s]", r, text.c_str());
    if (r == MBEDTLS_ERR_SSL_CONN_EOF) {
      out = SSL_CLI_ERR_RETRY;
      ERRP_SET(&c->err, VERR_TRY_AGAIN, "the server closed the connection during the TLS handshake");
    } else if (r == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
      out = SSL_CLI_ERR_REFUSED;
      ERRP_SET(&c->err, VERR_AUTHENTICATION_FAILURE, "server certificate refused: %s",
               refusal_reason(*s, k).c_str());
    } else if (r != VERR_CANCELLED_BY_USER && r != VERR_TIMEOUT) {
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
