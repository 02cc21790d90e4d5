// The TLS server side (see ssl_srv.h).
#include "libnet/ssl_srv.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "libnet/ssl_io.h"
#include "libpal/basic/errno_text.h"

namespace {

// Loads a server certificate and private key into one OpenSSL context, then runs server handshakes
// from it. Loading reads the key file into memory, parses it, wipes the bytes and only then builds
// the context, so a refused key file stops it before any TLS set-up. Accepting builds a session
// from that context and gives it to the connection only once the handshake has succeeded. Failures
// leave their reason in the caller's `errp`.
constexpr size_t kMaxKeyFile = 1 << 20;

}  // namespace

struct ssl_srv_conf {
  ssl_ctx_ptr ctx;
};

// Defined here because the header only declares `ssl_srv_conf`; `delete` needs the complete type
// to run the destructor that frees the context.
void ssl_srv_conf_deleter::operator()(ssl_srv_conf* c) const { delete c; }

namespace {

struct pkey_deleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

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
  // One read may return less than asked. Each request is limited to the size taken by fstat, so a
  // file that grows meanwhile cannot overrun the buffer.
  while (got < static_cast<size_t>(st.st_size)) {
    ssize_t n = read(fd, out->data() + got, static_cast<size_t>(st.st_size) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // `got` never exceeds the file size, so this only shrinks the vector: no reallocation leaves a
  // stray copy of the key behind.
  out->resize(got + 1);
  (*out)[got] = 0;
  return 0;
}

// The private key of a PEM text; null on failure (the library's error
// queue holds why).
std::unique_ptr<EVP_PKEY, pkey_deleter> parse_key(const std::vector<unsigned char>& pem) {
  // The BIO reads `pem` in place without copying it, so the vector must outlive it. The size limit
  // on the file keeps the cast to int in range.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (b == nullptr) return nullptr;
  std::unique_ptr<EVP_PKEY, pkey_deleter> k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return k;
}

}  // namespace

ssl_srv_conf_ptr ssl_srv_conf_load(const std::string& cert_file, const std::string& key_file, errp* e) {
  ssl_srv_conf_ptr cf(new ssl_srv_conf);
  std::vector<unsigned char> keybuf;
  if (read_key_file(key_file, &keybuf, e) != 0) return nullptr;
  // The error queue belongs to the thread; stale entries would otherwise appear in the messages
  // below.
  ERR_clear_error();
  auto key = parse_key(keybuf);
  // Wiped before the result is tested, so the failure path leaves no key text either.
  OPENSSL_cleanse(keybuf.data(), keybuf.size());
  if (key == nullptr) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "tls_key=%s cannot be loaded: %s", key_file.c_str(), ssl_err_text().c_str());
    return nullptr;
  }
  cf->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (cf->ctx == nullptr || !ssl_ctx_harden(cf->ctx.get())) {
    ERRP_SET(e, VERR_GENERAL_FAILURE, "TLS server set-up failed: %s", ssl_err_text().c_str());
    return nullptr;
  }
  SSL_CTX* ctx = cf->ctx.get();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "tls_cert=%s cannot be loaded: %s", cert_file.c_str(),
             ssl_err_text().c_str());
    return nullptr;
  }
  // The check compares the key with the certificate already in the context, so the certificate
  // must be loaded first. The context takes its own reference to the key.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    ERRP_SET(e, VERR_INVALID_PARAMETER, "tls_key=%s does not belong to the certificate in tls_cert=%s",
             key_file.c_str(), cert_file.c_str());
    return nullptr;
  }
  // Every connection is a fresh, full handshake: no session resumption.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Our order of suites (AES-128-GCM first, the fastest with AES-NI) over
  // the client's.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // With TLS 1.3, SSL_OP_NO_TICKET alone still lets the server send stateful tickets; a count of
  // zero stops those too.
  SSL_CTX_set_num_tickets(ctx, 0);
  return cf;
}

int ssl_srv_accept(const ssl_srv_conf* conf, net_conn* c, int timeout_ms, errp* e) {
  std::unique_ptr<ssl_conn> s = ssl_conn_new(conf->ctx.get(), c, false);
  if (s == nullptr) {
    errp_assign(e, &c->err);
    return -1;
  }
  // Until the attach below, `s` is owned here, so a failed handshake frees the session on return.
  int r = ssl_conn_handshake(s.get(), c, timeout_ms);
  if (r != 0) {
    if (r == VERR_TIMEOUT) {
      // Whole seconds, rounded down: 2500 ms is reported as 2 s.
      ERRP_SET(e, r, "no TLS handshake within %d s", timeout_ms / 1000);
    } else if (r == VERR_CANCELLED_BY_USER) {
      ERRP_SET(e, r, "server stopping");
    } else {
      ERRP_SET(e, VERR_GENERAL_FAILURE, "TLS handshake failed: %s", s->failure.c_str());
    }
    return -1;
  }
  ssl_conn_attach(c, std::move(s));
  return 0;
}
