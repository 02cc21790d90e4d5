// Test helpers for the hashing tests: temporary files with pseudo-random
// contents, running a shell command, and hexadecimal text.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

class temp_dir {
 public:
  temp_dir() {
    char tmpl[] = "/tmp/hash_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~temp_dir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t r = gen();
    for (size_t j = 0; j < 4 && i + j < n; ++j) v[i + j] = uint8_t(r >> (8 * j));
  }
  return v;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Standard output of a shell command.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The first whitespace-separated word of a tool's output line whose digest
// comes first ("<hex>  <file>").
inline std::string first_word(const std::string& s) { return s.substr(0, s.find_first_of(" \t\n")); }

// The text after the last "= " ("SM3(file)= <hex>").
inline std::string after_equals(const std::string& s) {
  const size_t p = s.rfind("= ");
  std::string v = p == std::string::npos ? "" : s.substr(p + 2);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

inline std::string hex(const uint8_t* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}
