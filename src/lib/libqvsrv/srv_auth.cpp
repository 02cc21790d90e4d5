// Login digests and challenges (see srv_auth.h).
#include "libqvsrv/srv_auth.h"

#include <sys/random.h>

#include <cstdint>
#include <algorithm>

#include "libpal/hash/hash_algo.h"
#include "libpal/string/str_base64.h"

namespace {

constexpr size_t kSha1Len = 20;

std::string hex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string srv_auth_sha_passwd(std::string_view passwd) {
  if (passwd.empty()) return {};
  uint8_t digest[kSha1Len];
  hash_block_digest(hash_kind::sha1, passwd.data(), passwd.size(), digest);
  char b64[PL_BASE64_ENCODE_LEN(kSha1Len)];
  str_base64_encode(digest, sizeof digest, b64, sizeof b64);
  return std::string("{SHA}") + b64;
}

std::string srv_auth_lkey(std::string_view user, std::string_view passwd, std::string_view cert) {
  std::string input;
  input.reserve(SRV_LOGIN_TAG.size() + user.size() + passwd.size() + cert.size());
  input.append(SRV_LOGIN_TAG).append(user).append(passwd).append(cert);
  uint8_t digest[kSha1Len];
  hash_block_digest(hash_kind::sha1, input.data(), input.size(), digest);
  std::fill(input.begin(), input.end(), '\0');
  return hex(digest, sizeof digest);
}

std::string srv_auth_challenge() {
  uint8_t raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return hex(raw, sizeof raw);
}

bool srv_auth_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
