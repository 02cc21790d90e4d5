// The order-independent ("p") form of a digest: every block is digested on
// its own; sum[j] adds up byte j of all block digests (32-bit, wrapping), and
// the digests of the current range are kept by block number.
//
// add() may be called from several threads at once (one lock per object),
// and stage() too for different blocks; everything else by the owner while
// neither runs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/hash/hash_algo.h"

// CRC-8 with polynomial 0x07, initial value 0, no reflection, no final XOR.
uint8_t hash_crc8(const uint8_t* data, size_t len);

class hash_psum {
 public:
  // `blocks`: the number of blocks a range may have.
  hash_psum(const hash_algo& algo, size_t blocks);

  const hash_algo& algo() const { return algo_; }

  // Digests one block and records it as block `index` of the range.
  void add(size_t index, const void* data, size_t len);

  // Digests one block as block `index` of the range without recording it
  // yet; commit() records the first staged blocks. Each block is staged by
  // one thread.
  void stage(size_t index, const void* data, size_t len);
  // Records staged blocks 0 to count - 1 and adds them to the sums.
  void commit(size_t count);

  // The sums as "s0,s1,..." (hexadecimal).
  std::string save() const;
  // Replaces the sums with saved ones; false (unchanged) when malformed.
  bool restore(std::string_view text);

  // Appends the digests of the range's blocks in block order, each as
  // hexadecimal, joined by "|".
  void put_records(std::string& out) const;
  // Starts the next range with no records.
  void clear_records();

  // The final digest: byte j is the CRC-8 of sum[j] in little-endian order.
  void digest(uint8_t* out) const;

 private:
  const hash_algo& algo_;
  mutable std::mutex mu_;
  std::vector<uint32_t> sums_;  // guarded by mu_
  std::vector<uint8_t> records_;  // blocks x digest size; guarded by mu_, but for stage()
  std::vector<uint8_t> present_;  // per block: digest recorded; guarded by mu_
  size_t blocks_;
};
