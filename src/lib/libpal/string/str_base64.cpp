// Base64 encoding (standard and URL alphabets) and decoding.
#include "libpal/string/str_base64.h"

#include <cstdint>

#include "libpal/err/check.h"

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int encode(const void* ib, size_t in, char* ob, size_t on, const char* alphabet, char pad) {
  PL_CHK_ASSERT(ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in)), -1);
  const unsigned char* s = static_cast<const unsigned char*>(ib);
  char* o = ob;
  size_t i = 0;
  for (; i + 3 <= in; i += 3) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (i < in) {
    uint32_t v = uint32_t{s[i]} << 16;
    if (i + 1 < in) v |= uint32_t{s[i + 1]} << 8;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = i + 1 < in ? alphabet[(v >> 6) & 63] : pad;
    *o++ = pad;
  }
  *o = '\0';
  return static_cast<int>(o - ob);
}

// The 6-bit value of a character of either alphabet, -1 for any other.
int decode_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

int str_base64_encode(const void* in, size_t in_len, char* out, size_t out_size) {
  return encode(in, in_len, out, out_size, kStd, '=');
}

int str_base64_encode_url(const void* in, size_t in_len, char* out, size_t out_size) {
  return encode(in, in_len, out, out_size, kUrl, ',');
}

int str_base64_decode(const char* in, void* out, size_t out_size) {
  if (in == nullptr || out == nullptr) return -1;
  unsigned char* o = static_cast<unsigned char*>(out);
  size_t n = 0;
  uint32_t bits = 0;
  int nbits = 0;
  for (const char* p = in; *p != '\0' && *p != '=' && *p != ','; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    int v = decode_value(c);
    if (v < 0) {
      LOG2(LOG2_ERR, "pal", "invalid chr=0x%x [%c]", c, c);
      return -1;
    }
    bits = (bits << 6) | static_cast<uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      if (n >= out_size) return -1;
      o[n++] = static_cast<unsigned char>(bits >> nbits);
      bits &= (1u << nbits) - 1;
    }
  }
  if (n < out_size) o[n] = '\0';
  return static_cast<int>(n);
}
