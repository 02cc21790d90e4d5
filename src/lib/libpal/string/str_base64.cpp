// Base64 encoding (standard and URL alphabets) and decoding.
#include "libpal/string/str_base64.h"

#include <array>
#include <cstdint>

#include "libpal/err/check.h"

namespace {

// Turns bytes into Base64 text and back. Both public encoders pass an alphabet and a padding
// character to one shared routine, which takes three bytes at a time and then pads the tail.
// Decoding first runs a table-driven pass over whole groups; whatever stops that pass goes to a
// slower loop, which carries on from the same input and output positions.
const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int encode(const void* ib, size_t in, char* ob, size_t on, const char* alphabet, char pad) {
  // The range test comes before the size macro and keeps the result within int: the largest
  // accepted input, 0x3FFFFFFE bytes, gives 1431655764 characters.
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
  // One or two bytes are left, and the missing ones count as zero bits: the single byte 0x4D gives
  // indexes 19 and 16, so "TQ==" in the standard alphabet.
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
constexpr int decode_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// decode_value as a table, for the fast path over whole 4-character groups.
constexpr std::array<int8_t, 256> kDecode = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<int8_t>(decode_value(static_cast<unsigned char>(c)));
  return t;
}();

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
  const char* p = in;
  // Whole groups of four valid characters give three bytes and leave no
  // bits over; the loop below handles the rest (padding, errors, the tail).
  for (; n + 3 <= out_size; p += 4, n += 3) {
    // Each character is tested before the next is read. NUL maps to -1, so a text that ends inside
    // a group is not read past its end, and the break leaves p and n at the start of that group.
    int a = kDecode[static_cast<unsigned char>(p[0])];
    if (a < 0) break;
    int b = kDecode[static_cast<unsigned char>(p[1])];
    if (b < 0) break;
    int c = kDecode[static_cast<unsigned char>(p[2])];
    if (c < 0) break;
    int d = kDecode[static_cast<unsigned char>(p[3])];
    if (d < 0) break;
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    o[n] = static_cast<unsigned char>(v >> 16);
    o[n + 1] = static_cast<unsigned char>(v >> 8);
    o[n + 2] = static_cast<unsigned char>(v);
  }
  for (; *p != '\0' && *p != '=' && *p != ','; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    int v = decode_value(c);
    if (v < 0) {
      LOG2(LOG2_ERR, "pal", "invalid chr=0x%x [%c]", c, c);
      return -1;
    }
    bits = (bits << 6) | static_cast<uint32_t>(v);
    nbits += 6;
    // A byte is ready. For "TQ" the values 19 and 16 make 1232 in 12 bits; shifting by 4 gives 77,
    // and the 4 bits left over are dropped when the text ends.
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
