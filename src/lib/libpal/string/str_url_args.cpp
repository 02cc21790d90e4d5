// Percent-escaping of URL arguments.
#include "libpal/string/str_url_args.h"

#include <cstring>

#include "libpal/err/check.h"

namespace {

// Converts C strings to and from percent-escaped form in a caller's buffer. Both directions check
// the space before writing, so their loops need no bounds test: escaping counts with needs_escape,
// the same test that steers the writing, and unescaping relies on its output never being longer
// than its input.
bool needs_escape(unsigned char c) {
  if (c < 0x20 || c >= 0x7F) return true;
  // strchr would also match the terminating NUL, but a zero byte has already returned above.
  return strchr(" #%&+;=?", c) != nullptr;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int str_escape_url_args(const char* src, char* out, size_t out_size) {
  if (src == nullptr || out == nullptr) return -1;
  size_t rlen = 1;  // the terminating NUL
  // "a b&" needs 1 + 1 + 3 + 1 + 3 = 9 bytes.
  for (const char* p = src; *p; ++p) rlen += needs_escape(static_cast<unsigned char>(*p)) ? 3 : 1;
  size_t bsize = out_size;
  PL_CHK_ASSERT(rlen<=bsize, -1);
  static const char kHex[] = "0123456789ABCDEF";
  char* o = out;
  for (const char* p = src; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (needs_escape(c)) {
      *o++ = '%';
      *o++ = kHex[c >> 4];
      *o++ = kHex[c & 0xF];
    } else {
      *o++ = static_cast<char>(c);
    }
  }
  *o = '\0';
  return 0;
}

int str_unescape_url_args(const char* src, char* out, size_t out_size) {
  if (src == nullptr || out == nullptr) return -1;
  size_t len = strlen(src) + 1;
  size_t bsize = out_size;
  PL_CHK_ASSERT(len<=bsize, -1);
  char* o = out;
  for (const char* p = src; *p;) {
    if (*p != '%') {
      *o++ = *p++;
      continue;
    }
    // A NUL is no hex digit, so p[2] is read only when p[1] is a character of the string.
    int hi = hex_value(static_cast<unsigned char>(p[1]));
    if (hi < 0) {  // "%" before a non-hex character: drop the '%'
      ++p;
      continue;
    }
    int lo = hex_value(static_cast<unsigned char>(p[2]));
    // "%4" at the end steps 2 and lands on the NUL, where a step of 3 would pass it; "%4zb" steps
    // 3 and goes on at "b".
    if (lo < 0) {  // "%" and one hex digit: dropped with the character after it
      p += p[2] ? 3 : 2;
      continue;
    }
    *o++ = static_cast<char>(hi * 16 + lo);
    p += 3;
  }
  *o = '\0';
  return 0;
}
