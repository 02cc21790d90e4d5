// blob_buf: the request builder, one growable attribute buffer holding a
// root table, reused for every message. Not thread-safe; owned by a client
// context or a server session.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "libqvsd/blob_format.h"

class blob_buf {
 public:
  blob_buf() { reset(); }

  // Starts a new empty root table (keeps the capacity).
  void reset();

  // Add a named attribute to the innermost open table. Each returns 0, or
  // -1 when the attribute would not fit the 24-bit length field (the
  // message is then unusable until reset).
  int add_string(std::string_view name, std::string_view value);
  int add_binary(std::string_view name, const void* data, size_t len);
  int add_i64(std::string_view name, int64_t v);
  int add_i32(std::string_view name, int32_t v);
  int add_i16(std::string_view name, int16_t v);
  int add_i8(std::string_view name, int8_t v);

  // A binary attribute whose value is written in place: reserves `cap`
  // bytes and returns where to write them (null on overflow); binary_end
  // then fixes the used length (<= cap).
  uint8_t* binary_begin(std::string_view name, size_t cap);
  void binary_end(size_t used);

  // Nested table: open, add, close. Returns a cookie for table_close.
  size_t table_open(std::string_view name);
  void table_close(size_t cookie);

  // The root attribute and its padded length.
  const uint8_t* data() const { return buf_.data(); }
  int len() const { return static_cast<int>(buf_.size()); }

 private:
  uint8_t* start_attr(std::string_view name, uint32_t type, size_t vlen);
  int add_be(std::string_view name, uint32_t type, uint64_t v, size_t size);
  void set_len(size_t at, size_t len);

  std::vector<uint8_t> buf_;
  std::vector<size_t> open_;  // offsets of the open tables, root first
  size_t pending_ = 0;        // offset of the binary attribute being written
  bool overflow_ = false;
};
