// `rare_string`: a string that is empty for most of the objects holding
// it (a listing item's link target or extended data). It costs one pointer
// while empty instead of a std::string's 32 bytes; a set value lives on
// the heap. Reads go through the std::string it converts to.
#pragma once
#include <memory>
#include <string>
#include <string_view>

class rare_string {
 public:
  rare_string() = default;
  // Converts from and to the standard strings like a string would.
  rare_string(std::string s) { assign(std::move(s)); }
  rare_string(const char* s) { assign(std::string(s)); }
  rare_string(const rare_string& o) : p_(o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr) {}
  rare_string(rare_string&&) noexcept = default;
  rare_string& operator=(const rare_string& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr;
    return *this;
  }
  rare_string& operator=(rare_string&&) noexcept = default;
  rare_string& operator=(std::string s) {
    assign(std::move(s));
    return *this;
  }
  rare_string& operator=(std::string_view s) { return *this = std::string(s); }
  rare_string& operator=(const char* s) { return *this = std::string(s); }

  const std::string& str() const { return p_ ? *p_ : empty_string(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  const char* c_str() const { return str().c_str(); }
  bool empty() const { return !p_; }
  size_t size() const { return str().size(); }
  void clear() { p_.reset(); }

  friend bool operator==(const rare_string& a, const rare_string& b) { return a.str() == b.str(); }
  friend bool operator==(const rare_string& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const rare_string& a, const char* b) { return a.str() == b; }

 private:
  static const std::string& empty_string() {
    static const std::string kEmpty;
    return kEmpty;
  }
  void assign(std::string s) {
    if (s.empty()) {
      p_.reset();
    } else {
      p_ = std::make_unique<std::string>(std::move(s));
    }
  }

  std::unique_ptr<std::string> p_;  // null while empty
};
