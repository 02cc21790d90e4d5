// The attribute encoding of the vozo protocol, written down once.
//
// An attribute is a 32-bit big-endian header word, then its payload, the
// whole padded with zero bytes to a multiple of 4:
//   bit 31      extended: a name follows the header
//   bits 30..24 type code
//   bits 23..0  length in bytes, header included, padding excluded
// A named attribute's payload starts with a 16-bit big-endian name length,
// the name bytes and a zero byte, padded to a multiple of 4; the value
// follows. A message body is one unnamed table holding named attributes.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
  BLOB_ATTR_ARRAY = 1,  // unnamed attributes; never sent, accepted when nested
  BLOB_ATTR_TABLE = 2,
  BLOB_ATTR_BINARY = 3,
  BLOB_ATTR_STRING = 4,  // bytes including the terminating zero
  BLOB_ATTR_INT64 = 5,
  BLOB_ATTR_INT32 = 6,
  BLOB_ATTR_INT16 = 7,
  BLOB_ATTR_INT8 = 8,
};

inline constexpr uint32_t BLOB_ATTR_EXTENDED = 0x80000000u;
inline constexpr uint32_t BLOB_ATTR_ID_SHIFT = 24;
inline constexpr uint32_t BLOB_ATTR_ID_MASK = 0x7f000000u;
inline constexpr uint32_t BLOB_ATTR_LEN_MASK = 0x00ffffffu;
inline constexpr size_t BLOB_HEAD_LEN = 4;
// Deepest nesting of tables and arrays a peer may send (the root is level 1).
inline constexpr int BLOB_MAX_DEPTH = 8;

inline constexpr size_t blob_pad4(size_t n) { return (n + 3) & ~size_t{3}; }

inline uint32_t blob_get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void blob_put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t blob_head(bool named, uint32_t type, uint32_t len) {
  return (named ? BLOB_ATTR_EXTENDED : 0u) | ((type << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) |
         (len & BLOB_ATTR_LEN_MASK);
}
