// Running digest states over OpenSSL's libcrypto (MD5, SHA-1, SHA-256,
// SHA-512), the local SM3 and xxHash's XXH3-128, with their text forms.
#include "libpal/hash/hash_algo.h"

// The low-level digest interfaces are the ones whose state can be read and
// set (EVP's is opaque); they are deprecated in OpenSSL 3 but kept, and run
// the same assembly as EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstring>

#include "libpal/hash/hash_text.h"
#include "libpal/hash/sm3.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#if defined(__x86_64__)
// The library's run-time dispatch picks the widest vector unit (SSE2, AVX2,
// AVX-512) for XXH3; results and state layout are the same on every path.
#include <xxh_x86dispatch.h>
#endif

namespace {

constexpr uint64_t kWord = 0xffffffffu;
constexpr uint64_t kByte = 0xffu;
constexpr uint64_t kAny = ~uint64_t(0);

// Appends the bytes as numbers of a list.
void put_bytes(std::vector<uint64_t>& v, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) v.push_back(p[i]);
}

void get_bytes(const uint64_t* v, unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v[i]);
}

std::string join(const std::vector<uint64_t>& v) {
  std::string s;
  hash_text_put_list(s, v.data(), v.size());
  return s;
}

// Parses a list whose first `words` numbers are at most `word_max` and whose
// remaining numbers are bytes.
std::optional<std::vector<uint64_t>> parse(std::string_view text, size_t words, uint64_t word_max,
                                           size_t bytes) {
  auto v = hash_text_get_list(text, words + bytes, word_max);
  if (!v) return std::nullopt;
  for (size_t i = words; i < v->size(); ++i)
    if ((*v)[i] > kByte) return std::nullopt;
  return v;
}

// OpenSSL keeps its length counters in bits; the state texts carry byte
// counts (low and high word), so a saved text means the same whichever
// build wrote it. Counts of 2^61 bytes and more cannot be held in bits.
constexpr uint64_t kMaxBytes = uint64_t(1) << 61;

uint64_t md32_bytes(uint32_t nl, uint32_t nh) { return ((uint64_t(nh) << 32) | nl) >> 3; }

void md32_set_bytes(uint64_t bytes, uint32_t* nl, uint32_t* nh, unsigned int* num) {
  *nl = uint32_t(bytes << 3);
  *nh = uint32_t(bytes >> 29);
  *num = unsigned(bytes & 63);
}

class md5_running final : public hash_running {
 public:
  md5_running() { MD5_Init(&c_); }
  void update(const void* d, size_t n) override { MD5_Update(&c_, d, n); }
  void digest(uint8_t* out) const override {
    MD5_CTX t = c_;
    MD5_Final(out, &t);
  }
  // 4 chaining words, the byte counter as 2 words (low, high), 64 buffered
  // bytes.
  std::string save() const override {
    std::vector<uint64_t> v{c_.A, c_.B, c_.C, c_.D};
    const uint64_t bytes = md32_bytes(c_.Nl, c_.Nh);
    v.push_back(bytes & kWord);
    v.push_back(bytes >> 32);
    put_bytes(v, reinterpret_cast<const unsigned char*>(c_.data), 64);
    return join(v);
  }
  bool restore(std::string_view text) override {
    auto v = parse(text, 6, kWord, 64);
    if (!v) return false;
    const uint64_t bytes = ((*v)[5] << 32) | (*v)[4];
    if (bytes >= kMaxBytes) return false;
    c_.A = uint32_t((*v)[0]);
    c_.B = uint32_t((*v)[1]);
    c_.C = uint32_t((*v)[2]);
    c_.D = uint32_t((*v)[3]);
    md32_set_bytes(bytes, &c_.Nl, &c_.Nh, &c_.num);
    get_bytes(v->data() + 6, reinterpret_cast<unsigned char*>(c_.data), 64);
    return true;
  }

 private:
  MD5_CTX c_;
};

class sha1_running final : public hash_running {
 public:
  sha1_running() { SHA1_Init(&c_); }
  void update(const void* d, size_t n) override { SHA1_Update(&c_, d, n); }
  void digest(uint8_t* out) const override {
    SHA_CTX t = c_;
    SHA1_Final(out, &t);
  }
  // 5 chaining words, the byte counter as 2 words (low, high), 64 buffered
  // bytes.
  std::string save() const override {
    std::vector<uint64_t> v{c_.h0, c_.h1, c_.h2, c_.h3, c_.h4};
    const uint64_t bytes = md32_bytes(c_.Nl, c_.Nh);
    v.push_back(bytes & kWord);
    v.push_back(bytes >> 32);
    put_bytes(v, reinterpret_cast<const unsigned char*>(c_.data), 64);
    return join(v);
  }
  bool restore(std::string_view text) override {
    auto v = parse(text, 7, kWord, 64);
    if (!v) return false;
    const uint64_t bytes = ((*v)[6] << 32) | (*v)[5];
    if (bytes >= kMaxBytes) return false;
    c_.h0 = uint32_t((*v)[0]);
    c_.h1 = uint32_t((*v)[1]);
    c_.h2 = uint32_t((*v)[2]);
    c_.h3 = uint32_t((*v)[3]);
    c_.h4 = uint32_t((*v)[4]);
    md32_set_bytes(bytes, &c_.Nl, &c_.Nh, &c_.num);
    get_bytes(v->data() + 7, reinterpret_cast<unsigned char*>(c_.data), 64);
    return true;
  }

 private:
  SHA_CTX c_;
};

class sha256_running final : public hash_running {
 public:
  sha256_running() { SHA256_Init(&c_); }
  void update(const void* d, size_t n) override { SHA256_Update(&c_, d, n); }
  void digest(uint8_t* out) const override {
    SHA256_CTX t = c_;
    SHA256_Final(out, &t);
  }
  // The 64-bit byte counter, 8 chaining words, the buffered byte count and
  // the 64 buffered bytes.
  std::string save() const override {
    const uint64_t bytes = md32_bytes(c_.Nl, c_.Nh);
    std::vector<uint64_t> v{bytes};
    v.insert(v.end(), c_.h, c_.h + 8);
    v.push_back(bytes & 63);
    put_bytes(v, reinterpret_cast<const unsigned char*>(c_.data), 64);
    return join(v);
  }
  bool restore(std::string_view text) override {
    auto v = hash_text_get_list(text, 74, kAny);
    if (!v) return false;
    for (size_t i = 1; i < 9; ++i)
      if ((*v)[i] > kWord) return false;
    for (size_t i = 10; i < 74; ++i)
      if ((*v)[i] > kByte) return false;
    // The buffered count is implied by the counter; a mismatch means a
    // corrupted text.
    if ((*v)[9] != ((*v)[0] & 63) || (*v)[0] >= kMaxBytes) return false;
    for (int i = 0; i < 8; ++i) c_.h[i] = uint32_t((*v)[1 + i]);
    md32_set_bytes((*v)[0], &c_.Nl, &c_.Nh, &c_.num);
    get_bytes(v->data() + 10, reinterpret_cast<unsigned char*>(c_.data), 64);
    return true;
  }

 private:
  SHA256_CTX c_;
};

class sha512_running final : public hash_running {
 public:
  sha512_running() { SHA512_Init(&c_); }
  void update(const void* d, size_t n) override { SHA512_Update(&c_, d, n); }
  void digest(uint8_t* out) const override {
    SHA512_CTX t = c_;
    SHA512_Final(out, &t);
  }
  // 8 64-bit chaining words, the 128-bit byte counter as 2 64-bit words
  // (low, high), 128 buffered bytes.
  std::string save() const override {
    std::vector<uint64_t> v(c_.h, c_.h + 8);
    v.push_back((c_.Nl >> 3) | (c_.Nh << 61));
    v.push_back(c_.Nh >> 3);
    put_bytes(v, c_.u.p, 128);
    return join(v);
  }
  bool restore(std::string_view text) override {
    auto v = parse(text, 10, kAny, 128);
    if (!v) return false;
    const uint64_t lo = (*v)[8], hi = (*v)[9];
    if (hi >= kMaxBytes) return false;
    for (int i = 0; i < 8; ++i) c_.h[i] = (*v)[i];
    c_.Nl = lo << 3;
    c_.Nh = (hi << 3) | (lo >> 61);
    c_.num = unsigned(lo & 127);
    get_bytes(v->data() + 10, c_.u.p, 128);
    return true;
  }

 private:
  SHA512_CTX c_;
};

class sm3_running final : public hash_running {
 public:
  sm3_running() { sm3_starts(&c_); }
  void update(const void* d, size_t n) override { sm3_update(&c_, d, n); }
  void digest(uint8_t* out) const override {
    sm3_ctx t = c_;
    sm3_finish(&t, out);
  }
  // 2 counter words, 8 chaining words, 64 buffered bytes.
  std::string save() const override {
    std::vector<uint64_t> v(c_.total, c_.total + 2);
    v.insert(v.end(), c_.state, c_.state + 8);
    put_bytes(v, c_.buffer, 64);
    return join(v);
  }
  bool restore(std::string_view text) override {
    auto v = parse(text, 10, kWord, 64);
    if (!v) return false;
    c_.total[0] = uint32_t((*v)[0]);
    c_.total[1] = uint32_t((*v)[1]);
    for (int i = 0; i < 8; ++i) c_.state[i] = uint32_t((*v)[2 + i]);
    get_bytes(v->data() + 10, c_.buffer, 64);
    return true;
  }

 private:
  sm3_ctx c_;
};

// The XXH3 state is saved byte for byte, except for the pointer to the
// library's built-in secret, which means nothing outside this process: it is
// written as zero and put back from a fresh state on restore.
class xxh3_running final : public hash_running {
 public:
  xxh3_running() { reset(&s_); }
  void update(const void* d, size_t n) override { XXH3_128bits_update(&s_, d, n); }
  void digest(uint8_t* out) const override {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(&s_));
    std::memcpy(out, c.digest, sizeof c.digest);
  }
  std::string save() const override {
    XXH3_state_t t;
    std::memcpy(&t, &s_, sizeof t);
    t.extSecret = nullptr;
    std::string s;
    hash_text_put_hex(s, reinterpret_cast<const uint8_t*>(&t), sizeof t);
    return s;
  }
  bool restore(std::string_view text) override {
    XXH3_state_t fresh, t;
    reset(&fresh);
    if (!hash_text_get_hex(text, reinterpret_cast<uint8_t*>(&t), sizeof t)) return false;
    // Only states of the default-secret, unseeded stream are accepted, and
    // their positions must lie inside the state's own buffers.
    if (t.extSecret != nullptr || t.useSeed != 0 || t.seed != 0 ||
        t.secretLimit != fresh.secretLimit || t.nbStripesPerBlock != fresh.nbStripesPerBlock ||
        t.nbStripesSoFar >= t.nbStripesPerBlock || t.bufferedSize > sizeof t.buffer)
      return false;
    t.extSecret = fresh.extSecret;
    std::memcpy(&s_, &t, sizeof t);
    return true;
  }

 private:
  static void reset(XXH3_state_t* s) {
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    XXH3_128bits_reset(s);
  }
  XXH3_state_t s_;
};

}  // namespace

void hash_block_digest(hash_kind kind, const void* data, size_t len, uint8_t* out) {
  auto in = static_cast<const unsigned char*>(data);
  switch (kind) {
    case hash_kind::md5:
      MD5(in, len, out);
      break;
    case hash_kind::sha1:
      SHA1(in, len, out);
      break;
    case hash_kind::sha256:
      SHA256(in, len, out);
      break;
    case hash_kind::sha512:
      SHA512(in, len, out);
      break;
    case hash_kind::sm3:
      sm3(in, len, out);
      break;
    case hash_kind::xxh3: {
      XXH128_canonical_t c;
      XXH128_canonicalFromHash(&c, XXH3_128bits(in, len));
      std::memcpy(out, c.digest, sizeof c.digest);
      break;
    }
  }
}

std::unique_ptr<hash_running> hash_running_new(hash_kind kind) {
  switch (kind) {
    case hash_kind::md5:
      return std::make_unique<md5_running>();
    case hash_kind::sha1:
      return std::make_unique<sha1_running>();
    case hash_kind::sha256:
      return std::make_unique<sha256_running>();
    case hash_kind::sha512:
      return std::make_unique<sha512_running>();
    case hash_kind::sm3:
      return std::make_unique<sm3_running>();
    case hash_kind::xxh3:
      return std::make_unique<xxh3_running>();
  }
  return nullptr;
}
