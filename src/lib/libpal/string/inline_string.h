// `inline_string`: a string that keeps a value of up to 30 bytes inside
// its own 32 bytes and only a longer one on the heap. A listing holds one
// name per entry, most of them short: a std::string keeps only 15 bytes in
// place, so a typical name of 16 to 30 bytes cost it a heap block besides.
// The value is always NUL-terminated; it may hold NULs of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

class inline_string {
 public:
  static constexpr size_t kInline = 30;  // longest value kept in place

  inline_string() noexcept { set_inline(0); }
  inline_string(std::string_view s) { init(s); }
  inline_string(const std::string& s) { init(s); }
  inline_string(const char* s) { init(s); }
  inline_string(const inline_string& o) { init(o.view()); }
  inline_string(inline_string&& o) noexcept {
    std::memcpy(buf_, o.buf_, sizeof buf_);
    o.set_inline(0);
  }
  ~inline_string() { release(); }

  inline_string& operator=(const inline_string& o) {
    if (this != &o) {
      release();
      init(o.view());
    }
    return *this;
  }
  inline_string& operator=(inline_string&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(buf_, o.buf_, sizeof buf_);
      o.set_inline(0);
    }
    return *this;
  }
  // The value may point into this string: it is copied before the old one
  // is released.
  inline_string& operator=(std::string_view s) { return *this = inline_string(s); }
  inline_string& operator=(const std::string& s) { return *this = std::string_view(s); }
  inline_string& operator=(const char* s) { return *this = std::string_view(s); }

  const char* data() const { return on_heap() ? heap_ptr() : buf_; }
  const char* c_str() const { return data(); }
  size_t size() const { return on_heap() ? heap_len() : static_cast<unsigned char>(buf_[kTagAt]); }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const inline_string& a, const inline_string& b) { return a.view() == b.view(); }
  friend bool operator==(const inline_string& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const inline_string& a, const char* b) { return a.view() == b; }
  // Writes the value to any output stream (logs, test messages).
  template <class Os>
  friend auto operator<<(Os& os, const inline_string& s) -> decltype(os << std::string_view()) {
    return os << s.view();
  }

 private:
  static constexpr size_t kTagAt = sizeof(char[32]) - 1;  // last byte: inline size, or kHeap
  static constexpr unsigned char kHeap = 0xff;

  bool on_heap() const { return static_cast<unsigned char>(buf_[kTagAt]) == kHeap; }
  char* heap_ptr() const {
    char* p;
    std::memcpy(&p, buf_, sizeof p);
    return p;
  }
  size_t heap_len() const {
    size_t n;
    std::memcpy(&n, buf_ + sizeof(char*), sizeof n);
    return n;
  }
  void set_inline(size_t n) {
    buf_[n] = '\0';
    buf_[kTagAt] = static_cast<char>(n);
  }
  void init(std::string_view s) {
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(buf_, s.data(), s.size());
      set_inline(s.size());
      return;
    }
    char* p = new char[s.size() + 1];
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    const size_t n = s.size();
    std::memcpy(buf_, &p, sizeof p);
    std::memcpy(buf_ + sizeof p, &n, sizeof n);
    buf_[kTagAt] = static_cast<char>(kHeap);
  }
  void release() {
    if (on_heap()) delete[] heap_ptr();
  }

  char buf_[32];
};

static_assert(sizeof(inline_string) == 32);
