// A growable array kept in chunks: appending never moves the elements
// already stored (references to them stay valid while the array grows) and
// never needs room for the old and the new storage at once, as a vector's
// doubling does. The chunks double from one element up to
// CHUNK_ARRAY_MAX_CHUNK elements and stay at that size, so a short array
// wastes no more than a vector would and a huge one at most one chunk.
//
// Random access by index in constant time; elements are removed only by
// clear. Not thread-safe.
#pragma once
#include <bit>
#include <cstddef>
#include <utility>
#include <vector>

inline constexpr size_t CHUNK_ARRAY_MAX_CHUNK = 4096;  // a power of two

template <class T>
class chunk_array {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t i) {
    const place p = place_of(i);
    return chunks_[p.chunk][p.offset];
  }
  const T& operator[](size_t i) const {
    const place p = place_of(i);
    return chunks_[p.chunk][p.offset];
  }
  T& back() { return (*this)[size_ - 1]; }

  // Forward iteration in index order.
  template <class Array, class Elem>
  class iter {
   public:
    iter(Array* a, size_t i) : a_(a), i_(i) {}
    Elem& operator*() const { return (*a_)[i_]; }
    Elem* operator->() const { return &(*a_)[i_]; }
    iter& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iter& o) const { return i_ == o.i_; }

   private:
    Array* a_;
    size_t i_;
  };
  auto begin() { return iter<chunk_array, T>(this, 0); }
  auto end() { return iter<chunk_array, T>(this, size_); }
  auto begin() const { return iter<const chunk_array, const T>(this, 0); }
  auto end() const { return iter<const chunk_array, const T>(this, size_); }

  // Appends `v`; the new element. Throws std::bad_alloc like a vector.
  T& push_back(T&& v) {
    const place p = place_of(size_);
    if (p.chunk == chunks_.size()) {
      chunks_.emplace_back();
      chunks_.back().reserve(capacity_of(p.chunk));  // never grown again: nothing moves
    }
    T& stored = chunks_[p.chunk].emplace_back(std::move(v));
    ++size_;
    return stored;
  }

  // Removes every element and frees the chunks.
  void clear() {
    chunks_.clear();
    size_ = 0;
  }

 private:
  // Elements in the doubling chunks 1, 2, 4, ... CHUNK_ARRAY_MAX_CHUNK.
  static constexpr size_t kRampChunks = std::bit_width(CHUNK_ARRAY_MAX_CHUNK);
  static constexpr size_t kRampItems = 2 * CHUNK_ARRAY_MAX_CHUNK - 1;

  struct place {
    size_t chunk;
    size_t offset;
  };
  static place place_of(size_t i) {
    if (i < kRampItems) {
      const size_t k = std::bit_width(i + 1) - 1;  // chunk k holds 2^k elements from index 2^k - 1
      return {k, i + 1 - (size_t{1} << k)};
    }
    const size_t rest = i - kRampItems;
    return {kRampChunks + rest / CHUNK_ARRAY_MAX_CHUNK, rest % CHUNK_ARRAY_MAX_CHUNK};
  }
  static size_t capacity_of(size_t chunk) {
    return chunk < kRampChunks ? size_t{1} << chunk : CHUNK_ARRAY_MAX_CHUNK;
  }

  std::vector<std::vector<T>> chunks_;
  size_t size_ = 0;
};
