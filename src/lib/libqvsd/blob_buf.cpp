// blob_buf: appends attributes and keeps the lengths of the open tables
// up to date, so the buffer is a complete message after every call.
#include "libqvsd/blob_buf.h"

#include <cstring>

// Offset 0 stays in open_ from here on as the root table, which start_attr grows with every
// attribute and table_close never removes.
void blob_buf::reset() {
  buf_.assign(BLOB_HEAD_LEN, 0);
  open_.assign(1, 0);
  overflow_ = false;
  blob_put_be32(buf_.data(), blob_head(false, BLOB_ATTR_TABLE, BLOB_HEAD_LEN));
}

void blob_buf::set_len(size_t at, size_t len) {
  uint32_t h = blob_get_be32(buf_.data() + at);
  blob_put_be32(buf_.data() + at, (h & ~BLOB_ATTR_LEN_MASK) | static_cast<uint32_t>(len));
}

// Appends header, name block and `vlen` zeroed value bytes (padded), then
// grows every open table; returns the value's position or null.
uint8_t* blob_buf::start_attr(std::string_view name, uint32_t type, size_t vlen) {
  // For an int8 named "id", the name block is pad4(2 + 2 + 1) = 8, alen is 4 + 8 + 1 = 13 and grow
  // is 16: the header stores 13, the buffer takes 16.
  size_t name_block = blob_pad4(2 + name.size() + 1);
  size_t alen = BLOB_HEAD_LEN + name_block + vlen;
  size_t grow = blob_pad4(alen);
  // The root spans the whole buffer, so this one test keeps each open table's length within 24
  // bits. A refused attribute leaves the bytes untouched, but the flag stays set until reset.
  if (overflow_ || name.size() > 0xffff || buf_.size() + grow > BLOB_ATTR_LEN_MASK) {
    overflow_ = true;
    return nullptr;
  }
  size_t at = buf_.size();
  // The zero fill supplies the name's terminator, a string's final zero and the padding. It may
  // also move the buffer, so pointers are taken afterwards and earlier ones become invalid.
  buf_.resize(at + grow, 0);
  uint8_t* p = buf_.data() + at;
  blob_put_be32(p, blob_head(true, type, static_cast<uint32_t>(alen)));
  p[4] = static_cast<uint8_t>(name.size() >> 8);
  p[5] = static_cast<uint8_t>(name.size());
  if (!name.empty()) std::memcpy(p + 6, name.data(), name.size());
  for (size_t t : open_) set_len(t, (blob_get_be32(buf_.data() + t) & BLOB_ATTR_LEN_MASK) + grow);
  return buf_.data() + at + BLOB_HEAD_LEN + name_block;
}

int blob_buf::add_string(std::string_view name, std::string_view value) {
  uint8_t* v = start_attr(name, BLOB_ATTR_STRING, value.size() + 1);
  if (v == nullptr) return -1;
  if (!value.empty()) std::memcpy(v, value.data(), value.size());
  return 0;
}

int blob_buf::add_binary(std::string_view name, const void* data, size_t len) {
  uint8_t* v = start_attr(name, BLOB_ATTR_BINARY, len);
  if (v == nullptr) return -1;
  if (len > 0) std::memcpy(v, data, len);
  return 0;
}

int blob_buf::add_be(std::string_view name, uint32_t type, uint64_t v, size_t size) {
  uint8_t* p = start_attr(name, type, size);
  if (p == nullptr) return -1;
  // Most significant byte first: 0x0102 with size 2 is written as 01 02.
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (size - 1 - i)));
  return 0;
}

int blob_buf::add_i64(std::string_view name, int64_t v) {
  return add_be(name, BLOB_ATTR_INT64, static_cast<uint64_t>(v), 8);
}
int blob_buf::add_i32(std::string_view name, int32_t v) {
  return add_be(name, BLOB_ATTR_INT32, static_cast<uint32_t>(v), 4);
}
int blob_buf::add_i16(std::string_view name, int16_t v) {
  return add_be(name, BLOB_ATTR_INT16, static_cast<uint16_t>(v), 2);
}
int blob_buf::add_i8(std::string_view name, int8_t v) {
  return add_be(name, BLOB_ATTR_INT8, static_cast<uint8_t>(v), 1);
}

// The new header will land at the current end, so the offset is noted before appending. Add
// nothing else until binary_end, which trims from the buffer's end.
uint8_t* blob_buf::binary_begin(std::string_view name, size_t cap) {
  pending_ = buf_.size();
  return start_attr(name, BLOB_ATTR_BINARY, cap);
}

void blob_buf::binary_end(size_t used) {
  // After a refused binary_begin, pending_ points at the end of the buffer, where there is no
  // header to read.
  if (overflow_) return;
  uint8_t* p = buf_.data() + pending_;
  size_t old_len = blob_get_be32(p) & BLOB_ATTR_LEN_MASK;
  size_t value_at = BLOB_HEAD_LEN + blob_pad4(2 + ((size_t{p[4]} << 8) | p[5]) + 1);
  size_t cap = old_len - value_at;
  if (used > cap) used = cap;
  size_t new_len = value_at + used;
  // With name "data" and cap 100, value_at is 12 and old_len 112; used 10 gives new_len 22, so 112
  // - 24 = 88 bytes go.
  size_t shrink = blob_pad4(old_len) - blob_pad4(new_len);
  set_len(pending_, new_len);
  buf_.resize(buf_.size() - shrink);
  // Zero the padding that follows the value.
  std::memset(buf_.data() + pending_ + new_len, 0, blob_pad4(new_len) - new_len);
  for (size_t t : open_) set_len(t, (blob_get_be32(buf_.data() + t) & BLOB_ATTR_LEN_MASK) - shrink);
}

size_t blob_buf::table_open(std::string_view name) {
  uint8_t* v = start_attr(name, BLOB_ATTR_TABLE, 0);
  if (v == nullptr) return 0;
  // An empty table is just header and name block, so its start lies that far before the end.
  size_t at = buf_.size() - blob_pad4(BLOB_HEAD_LEN + blob_pad4(2 + name.size() + 1));
  open_.push_back(at);
  return at;
}

// Tables opened inside the cookie's table are closed with it. No length is written here, because
// start_attr has kept them current.
void blob_buf::table_close(size_t cookie) {
  while (open_.size() > 1 && open_.back() != cookie) open_.pop_back();
  if (open_.size() > 1) open_.pop_back();
}
