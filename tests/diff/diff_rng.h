// The seeded random source of the differential test (splitmix64: the same
// seed gives the same trees and changes on every machine) and the hostile
// names it draws: backslashes, blanks at either end, tabs, newlines, "%",
// bytes of 0x80 and above, names of 255 bytes.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace difft {

class Rng {
 public:
  // `avoid`: bytes the names it draws never hold (to narrow a fault down).
  explicit Rng(uint64_t seed, std::string avoid = std::string()) : s_(seed), avoid_(std::move(avoid)) {}
  const std::string& avoid() const { return avoid_; }
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number in [0, n).
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  long long range(long long lo, long long hi) { return lo + static_cast<long long>(below(static_cast<uint64_t>(hi - lo + 1))); }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
  template <class V>
  const typename V::value_type& pick(const V& v) {
    return v[below(v.size())];
  }
  std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
      uint64_t w = next();
      for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>((w >> (8 * k)) & 0xff);
    }
    return s;
  }

 private:
  uint64_t s_;
  std::string avoid_;
};

// A name of `len` bytes (0: a length of the name mix) that is not in
// `taken`, then added to it. Never ".", "..", a name the copy keeps for
// its own temporaries, or one starting with "OVER" (the marker of entries
// past the path limit).
inline std::string hostile_name(Rng& r, std::set<std::string>* taken, size_t len = 0) {
  static const std::string kOdd = "\\ \t\n\r%#\"'*?[]{}=&:;,~!$`|<>()+@^-";
  for (;;) {
    size_t n = len;
    if (n == 0) n = r.chance(8) ? static_cast<size_t>(r.range(240, 255)) : static_cast<size_t>(r.range(1, 20));
    std::string s;
    while (s.size() < n) {
      const uint64_t k = r.below(100);
      if (k < 45) {
        s += static_cast<char>('a' + r.below(26));
      } else if (k < 55) {
        s += static_cast<char>('0' + r.below(10));
      } else if (k < 80) {
        s += kOdd[r.below(kOdd.size())];
      } else if (k < 90 && s.size() + 2 <= n) {
        s += "\xc3\xa9";  // valid UTF-8
      } else {
        s += static_cast<char>(0x80 + r.below(128));  // any high byte
      }
    }
    if (r.chance(15)) s[0] = ' ';
    if (r.chance(15)) s[s.size() - 1] = ' ';
    for (char& c : s) {
      if (r.avoid().find(c) != std::string::npos) c = 'a';
    }
    if (s == "." || s == ".." || s.rfind(".zidi-", 0) == 0 || s.rfind("OVER", 0) == 0) continue;
    if (taken->insert(s).second) return s;
  }
}

}  // namespace difft
