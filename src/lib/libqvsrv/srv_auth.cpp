// Login challenges and comparison (see srv_auth.h).
#include "libqvsrv/srv_auth.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace {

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

std::string srv_auth_challenge() {
  uint8_t raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    // getrandom only fails with EINTR once the pool is ready (Linux >= 3.17,
    // and the daemon needs 5.6 for openat2 anyway): try again.
  }
  return hex(raw, sizeof raw);
}

bool srv_auth_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
