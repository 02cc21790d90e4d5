// Login digests shared by the client and the daemon.
#include "libqvsd/vozo_login.h"

#include <cstdint>

#include "libpal/hash/hash_algo.h"
#include "libpal/string/str_base64.h"

// Computes the two login texts from SHA-1. The digest depends on the password alone, so it repeats
// from login to login; the key also takes in the user and the server's challenge, so it changes
// with each challenge.
std::string vozo_passwd_digest(std::string_view passwd) {
  if (passwd.empty()) return {};
  uint8_t d[20];
  hash_block_digest(hash_kind::sha1, passwd.data(), passwd.size(), d);
  char b64[PL_BASE64_ENCODE_LEN(20)];
  str_base64_encode(d, sizeof d, b64, sizeof b64);
  return std::string("{SHA}") + b64;
}

std::string vozo_login_key(std::string_view user, std::string_view passwd, std::string_view challenge) {
  std::string in;
  // Reserving the full length keeps the appends from reallocating, which would leave a copy of the
  // password in a freed block that the wipe below cannot reach.
  in.reserve(VOZO_LOGIN_TAG.size() + user.size() + passwd.size() + challenge.size());
  in.append(VOZO_LOGIN_TAG).append(user).append(passwd).append(challenge.substr(0, VOZO_CHALLENGE_MAX));
  uint8_t d[20];
  hash_block_digest(hash_kind::sha1, in.data(), in.size(), d);
  static const char kHex[] = "0123456789abcdef";
  std::string out(40, '0');
  for (int i = 0; i < 20; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  // The input held the password: do not leave it in freed memory.
  volatile char* p = in.data();
  for (size_t i = 0; i < in.size(); ++i) p[i] = 0;
  return out;
}
