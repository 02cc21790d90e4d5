// The TLS server side (see ssl_srv.h).
#include "libnet/ssl_srv.h"

#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "libnet/ssl_io.h"
#include "libpal/basic/errno_text.h"

namespace {

// Builds a TLS server configuration from a certificate and key file, then runs the handshake of
// each accepted connection with it. Loading reads and checks the key, then the certificate, then
// that the two match, and only then seeds the random generator and fills the mbedtls
// configuration. That configuration points into its sibling members, so they live and die in one
// object. An accepted connection gets a session that also points to it, so the configuration must
// outlive its sessions.
constexpr const char* kPers = "ssl_server";
// Largest key file accepted: 1 << 20 = 1,048,576 bytes passes, one byte more is refused.
constexpr size_t kMaxKeyFile = 1 << 20;

}  // namespace

struct ssl_srv_conf {
  // Every context is initialised at once, so the destructor can free them all even when loading
  // stops half-way.
  ssl_srv_conf() {
    mbedtls_ssl_config_init(&conf);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_entropy_init(&entropy);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
  }
  ~ssl_srv_conf() {
    mbedtls_ssl_config_free(&conf);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&cert);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  // A copy would free the same mbedtls memory twice, and its conf would still point at the first
  // object's members.
  ssl_srv_conf(const ssl_srv_conf&) = delete;
  ssl_srv_conf& operator=(const ssl_srv_conf&) = delete;

  mbedtls_ssl_config conf;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  // mbedtls keeps the pointer and does not copy the list, so this must not be changed or resized
  // once conf has it.
  std::vector<int> suites;  // zero-terminated, referenced by conf
};

void ssl_srv_conf_deleter::operator()(ssl_srv_conf* c) const { delete c; }

namespace {

// The suites of the library that TLS 1.2 can use and that encrypt properly.
std::vector<int> allowed_suites() {
  std::vector<int> out;
  for (const int* id = mbedtls_ssl_list_ciphersuites(); *id != 0; ++id) {
    const mbedtls_ssl_ciphersuite_t* cs = mbedtls_ssl_ciphersuite_from_id(*id);
    // TLS 1.2 is version 3.3 on the wire, so a suite whose highest minor version is below 3 cannot
    // be used with it.
    if (cs == nullptr || cs->max_minor_ver < MBEDTLS_SSL_MINOR_VERSION_3) continue;
    if (cs->cipher == MBEDTLS_CIPHER_NULL || cs->cipher == MBEDTLS_CIPHER_ARC4_128) continue;
    if ((cs->flags & MBEDTLS_CIPHERSUITE_WEAK) != 0) continue;
    out.push_back(*id);
  }
  out.push_back(0);
  return out;
}

// Reads the key file, refusing one that group or others may read (the mode
// is checked on the descriptor read). The bytes are wiped by the caller.
int read_key_file(const std::string& path, std::vector<unsigned char>* out, errp* e) {
  char text[256];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    ERRP_SET(e, os_verr_get(errno), "tls_key=%s: %s", path.c_str(), os_errno_str(errno, text, sizeof text));
    return -1;
  }
  struct stat st {};
  int rc = fstat(fd, &st);
  if (rc != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    ERRP_SET(e, VERR_INVALID_PARAMETER, "tls_key=%s is not a regular file", path.c_str());
    return -1;
  }
  // Mode 0640 leaves 0040 after the mask and is refused; 0600 leaves 0 and passes.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    close(fd);
    ERRP_SET(e, VERR_ACCESS_DENIED,
             "tls_key=%s may be read by group or others (mode %03o): make it readable by its owner only "
             "(chmod 600); refusing to start",
             path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
    return -1;
  }
  if (static_cast<size_t>(st.st_size) > kMaxKeyFile) {
    close(fd);
    ERRP_SET(e, VERR_INVALID_PARAMETER, "tls_key=%s is too large for a key file", path.c_str());
    return -1;
  }
  out->assign(static_cast<size_t>(st.st_size) + 1, 0);  // PEM parsing wants the closing zero
  size_t got = 0;
  while (got < static_cast<size_t>(st.st_size)) {
    ssize_t n = read(fd, out->data() + got, static_cast<size_t>(st.st_size) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // If the file shrank after fstat, the loop ends early and the buffer is cut to the bytes that
  // arrived plus the zero. Shrinking a vector does not reallocate, so no second copy of the key is
  // left behind.
  out->resize(got + 1);
  (*out)[got] = 0;
  return 0;
}

}  // namespace

ssl_srv_conf_ptr ssl_srv_conf_load(const std::string& cert_file, const std::string& key_file, errp* e) {
  ssl_srv_conf_ptr cf(new ssl_srv_conf);
  std::vector<unsigned char> keybuf;
  if (read_key_file(key_file, &keybuf, e) != 0) return nullptr;
  int r = mbedtls_pk_parse_key(&cf->key, keybuf.data(), keybuf.size(), nullptr, 0);
  // Wiped before the result is looked at, so both the success and the failure path are covered.
  mbedtls_platform_zeroize(keybuf.data(), keybuf.size());
  if (r != 0) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "tls_key=%s cannot be loaded: %s", key_file.c_str(), ssl_err_text(r).c_str());
    return nullptr;
  }
  r = mbedtls_x509_crt_parse_file(&cf->cert, cert_file.c_str());
  // A positive result counts the certificates that failed to parse: a chain of three with one bad
  // gives 1, and is refused too. Only negative results are error codes with a text.
  if (r != 0) {
    std::string why = r < 0 ? ssl_err_text(r) : "not every certificate in it could be read";
    ERRP_SET(e, VERR_INVALID_PARAMETER, "tls_cert=%s cannot be loaded: %s", cert_file.c_str(), why.c_str());
    return nullptr;
  }
  // This compares the key with the first certificate in the file, so the server's own must come
  // before its issuers.
  if (mbedtls_pk_check_pair(&cf->cert.pk, &cf->key) != 0) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "tls_key=%s does not belong to the certificate in tls_cert=%s",
             key_file.c_str(), cert_file.c_str());
    return nullptr;
  }
  // Seeding comes first; if it fails, the || skips the defaults.
  if (mbedtls_ctr_drbg_seed(&cf->drbg, mbedtls_entropy_func, &cf->entropy,
                            reinterpret_cast<const unsigned char*>(kPers), strlen(kPers)) != 0 ||
      mbedtls_ssl_config_defaults(&cf->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    ERRP_SET(e, VERR_GENERAL_FAILURE, "TLS server set-up failed");
    return nullptr;
  }
  mbedtls_ssl_conf_rng(&cf->conf, mbedtls_ctr_drbg_random, &cf->drbg);
  mbedtls_ssl_conf_min_version(&cf->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  cf->suites = allowed_suites();
  mbedtls_ssl_conf_ciphersuites(&cf->conf, cf->suites.data());
  r = mbedtls_ssl_conf_own_cert(&cf->conf, &cf->cert, &cf->key);
  if (r != 0) {
    ERRP_SET(e, VERR_GENERAL_FAILURE, "tls_cert=%s cannot be used: %s", cert_file.c_str(), ssl_err_text(r).c_str());
    return nullptr;
  }
  return cf;
}

int ssl_srv_accept(const ssl_srv_conf* conf, net_conn* c, int timeout_ms, errp* e) {
  auto s = std::make_unique<ssl_conn>();
  int r = ssl_conn_setup(s.get(), &conf->conf, c);
  if (r == 0) r = ssl_conn_handshake(s.get(), c, timeout_ms);
  if (r != 0) {
    // These two codes come from the wait loop, not from mbedtls, so they are sorted out before
    // ssl_err_text is used.
    if (r == VERR_TIMEOUT) {
      ERRP_SET(e, r, "no TLS handshake within %d s", timeout_ms / 1000);
    } else if (r == VERR_CANCELLED_BY_USER) {
      ERRP_SET(e, r, "server stopping");
    } else {
      ERRP_SET(e, VERR_GENERAL_FAILURE, "TLS handshake failed: %s", ssl_err_text(r).c_str());
    }
    // The handle has not been given the session yet, so the unique_ptr frees it here and c->tls
    // stays as it was.
    return -1;
  }
  ssl_conn_attach(c, std::move(s));
  return 0;
}
