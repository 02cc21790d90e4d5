// Login digests computed the way a client computes them, independently of
// the daemon's own code, for the daemon's tests.
#pragma once
#include <cstdint>
#include <string>

#include "libpal/hash/hash_algo.h"
#include "libpal/string/str_base64.h"

namespace e2e {

inline std::string sha1_raw(const std::string& s) {
  uint8_t d[20];
  hash_block_digest(hash_kind::sha1, s.data(), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// "{SHA}" + Base64 of SHA-1 of the password.
inline std::string sha_passwd(const std::string& pw) {
  std::string d = sha1_raw(pw);
  char b64[64];
  str_base64_encode(d.data(), d.size(), b64, sizeof b64);
  return std::string("{SHA}") + b64;
}

// Lowercase hex SHA-1 of "vozo1", user, password and challenge.
inline std::string lkey(const std::string& user, const std::string& pw, const std::string& cert) {
  std::string d = sha1_raw("vozo1" + user + pw + cert);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace e2e
