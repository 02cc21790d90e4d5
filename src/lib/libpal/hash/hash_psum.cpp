// Sums, per-block records and final digest of the parallel algorithms.
#include "libpal/hash/hash_psum.h"

#include <algorithm>

#include "libpal/hash/hash_text.h"

// Block digests reach the sums by two routes: add() digests into a local array, then sums and
// records it under the mutex, while stage() writes into the block's slot unlocked and commit()
// later adds the leading slots. Addition gives the same sums in whatever order blocks finish. The
// sums run on across ranges; clear_records() resets only the flags that decide what put_records()
// prints.
uint8_t hash_crc8(const uint8_t* data, size_t len) {
  uint8_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    // A set top bit is shifted out and replaced by the polynomial: the single byte 0x01 climbs to
    // 0x80 in seven steps and the eighth gives 0x07.
    for (int b = 0; b < 8; ++b) crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

hash_psum::hash_psum(const hash_algo& algo, size_t blocks)
    : algo_(algo), sums_(algo.size, 0), records_(blocks * algo.size), present_(blocks, 0), blocks_(blocks) {}

void hash_psum::add(size_t index, const void* data, size_t len) {
  uint8_t d[HASH_MAX_DIGEST];
  hash_block_digest(algo_.kind, data, len, d);
  std::lock_guard<std::mutex> g(mu_);
  for (size_t j = 0; j < algo_.size; ++j) sums_[j] += d[j];
  // A block numbered past the range still counts in the sums; only its record is dropped.
  if (index < blocks_) {
    std::copy(d, d + algo_.size, records_.begin() + ptrdiff_t(index * algo_.size));
    present_[index] = 1;
  }
}

void hash_psum::stage(size_t index, const void* data, size_t len) {
  // Needs no lock because each index has its own slot and the vector is never resized.
  if (index < blocks_) hash_block_digest(algo_.kind, data, len, records_.data() + index * algo_.size);
}

void hash_psum::commit(size_t count) {
  std::lock_guard<std::mutex> g(mu_);
  // Staged blocks from `count` on keep present_ at 0, so they enter neither sums nor records.
  count = std::min(count, blocks_);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* d = records_.data() + i * algo_.size;
    for (size_t j = 0; j < algo_.size; ++j) sums_[j] += d[j];
    present_[i] = 1;
  }
}

std::string hash_psum::save() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<uint64_t> v(sums_.begin(), sums_.end());
  std::string s;
  hash_text_put_list(s, v.data(), v.size());
  return s;
}

bool hash_psum::restore(std::string_view text) {
  // The limit makes every parsed value fit a 32-bit sum, and parsing first leaves the sums
  // untouched on failure.
  auto v = hash_text_get_list(text, algo_.size, 0xffffffffu);
  if (!v) return false;
  std::lock_guard<std::mutex> g(mu_);
  std::copy(v->begin(), v->end(), sums_.begin());
  return true;
}

void hash_psum::put_records(std::string& out) const {
  std::lock_guard<std::mutex> g(mu_);
  bool first = true;
  for (size_t i = 0; i < blocks_; ++i) {
    if (!present_[i]) continue;
    if (!first) out.push_back('|');
    first = false;
    hash_text_put_hex(out, records_.data() + i * algo_.size, algo_.size);
  }
}

void hash_psum::clear_records() {
  std::lock_guard<std::mutex> g(mu_);
  std::fill(present_.begin(), present_.end(), 0);
}

void hash_psum::digest(uint8_t* out) const {
  std::lock_guard<std::mutex> g(mu_);
  for (size_t j = 0; j < algo_.size; ++j) {
    // Shifting fixes the byte order on any host: 0x01020304 is fed as 04 03 02 01.
    const uint8_t le[4] = {uint8_t(sums_[j]), uint8_t(sums_[j] >> 8), uint8_t(sums_[j] >> 16),
                           uint8_t(sums_[j] >> 24)};
    out[j] = hash_crc8(le, 4);
  }
}
