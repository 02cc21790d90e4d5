// `raw_buf`: a byte vector whose growth leaves the new bytes uninitialised.
// Large work buffers (copy blocks, listing and batch buffers) are sized once
// and always written before they are read; zero-filling them would touch
// every page up front, costing start-up time and resident memory for pages a
// run may never use.
#pragma once
#include <memory>
#include <new>
#include <vector>

template <class T>
struct default_init_allocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = default_init_allocator<U>;
  };
  default_init_allocator() = default;
  template <class U>
  default_init_allocator(const default_init_allocator<U>&) noexcept {}

  // Value-less construction default-initialises: nothing is written.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using raw_buf = std::vector<char, default_init_allocator<char>>;
