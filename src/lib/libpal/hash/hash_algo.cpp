// Running digest states over mbedtls (MD5, SHA-1, SHA-256, SHA-512), the
// local SM3 and xxHash's XXH3-128, with their text forms.
#include "libpal/hash/hash_algo.h"

#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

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

class md5_running final : public hash_running {
 public:
  md5_running() {
    mbedtls_md5_init(&c_);
    mbedtls_md5_starts_ret(&c_);
  }
  ~md5_running() override { mbedtls_md5_free(&c_); }
  void update(const void* d, size_t n) override {
    mbedtls_md5_update_ret(&c_, static_cast<const unsigned char*>(d), n);
  }
  void digest(uint8_t* out) const override {
    mbedtls_md5_context t = c_;
    mbedtls_md5_finish_ret(&t, out);
  }
  // 4 chaining words, 2 counter words, 64 buffered bytes.
  std::string save() const override {
    std::vector<uint64_t> v(c_.state, c_.state + 4);
    v.push_back(c_.total[0]);
    v.push_back(c_.total[1]);
    put_bytes(v, c_.buffer, 64);
    return join(v);
  }
  bool restore(std::string_view text) override {
    auto v = parse(text, 6, kWord, 64);
    if (!v) return false;
    for (int i = 0; i < 4; ++i) c_.state[i] = uint32_t((*v)[i]);
    c_.total[0] = uint32_t((*v)[4]);
    c_.total[1] = uint32_t((*v)[5]);
    get_bytes(v->data() + 6, c_.buffer, 64);
    return true;
  }

 private:
  mbedtls_md5_context c_;
};

class sha1_running final : public hash_running {
 public:
  sha1_running() {
    mbedtls_sha1_init(&c_);
    mbedtls_sha1_starts_ret(&c_);
  }
  ~sha1_running() override { mbedtls_sha1_free(&c_); }
  void update(const void* d, size_t n) override {
    mbedtls_sha1_update_ret(&c_, static_cast<const unsigned char*>(d), n);
  }
  void digest(uint8_t* out) const override {
    mbedtls_sha1_context t = c_;
    mbedtls_sha1_finish_ret(&t, out);
  }
  // 5 chaining words, 2 counter words, 64 buffered bytes.
  std::string save() const override {
    std::vector<uint64_t> v(c_.state, c_.state + 5);
    v.push_back(c_.total[0]);
    v.push_back(c_.total[1]);
    put_bytes(v, c_.buffer, 64);
    return join(v);
  }
  bool restore(std::string_view text) override {
    auto v = parse(text, 7, kWord, 64);
    if (!v) return false;
    for (int i = 0; i < 5; ++i) c_.state[i] = uint32_t((*v)[i]);
    c_.total[0] = uint32_t((*v)[5]);
    c_.total[1] = uint32_t((*v)[6]);
    get_bytes(v->data() + 7, c_.buffer, 64);
    return true;
  }

 private:
  mbedtls_sha1_context c_;
};

class sha256_running final : public hash_running {
 public:
  sha256_running() {
    mbedtls_sha256_init(&c_);
    mbedtls_sha256_starts_ret(&c_, 0);
  }
  ~sha256_running() override { mbedtls_sha256_free(&c_); }
  void update(const void* d, size_t n) override {
    mbedtls_sha256_update_ret(&c_, static_cast<const unsigned char*>(d), n);
  }
  void digest(uint8_t* out) const override {
    mbedtls_sha256_context t = c_;
    mbedtls_sha256_finish_ret(&t, out);
  }
  // The 64-bit byte counter, 8 chaining words, the buffered byte count and
  // the 64 buffered bytes.
  std::string save() const override {
    std::vector<uint64_t> v{(uint64_t(c_.total[1]) << 32) | c_.total[0]};
    v.insert(v.end(), c_.state, c_.state + 8);
    v.push_back(c_.total[0] & 63);
    put_bytes(v, c_.buffer, 64);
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
    if ((*v)[9] != ((*v)[0] & 63)) return false;
    c_.total[0] = uint32_t((*v)[0]);
    c_.total[1] = uint32_t((*v)[0] >> 32);
    for (int i = 0; i < 8; ++i) c_.state[i] = uint32_t((*v)[1 + i]);
    get_bytes(v->data() + 10, c_.buffer, 64);
    return true;
  }

 private:
  mbedtls_sha256_context c_;
};

class sha512_running final : public hash_running {
 public:
  sha512_running() {
    mbedtls_sha512_init(&c_);
    mbedtls_sha512_starts_ret(&c_, 0);
  }
  ~sha512_running() override { mbedtls_sha512_free(&c_); }
  void update(const void* d, size_t n) override {
    mbedtls_sha512_update_ret(&c_, static_cast<const unsigned char*>(d), n);
  }
  void digest(uint8_t* out) const override {
    mbedtls_sha512_context t = c_;
    mbedtls_sha512_finish_ret(&t, out);
  }
  // 8 64-bit chaining words, the 2 64-bit counter words, 128 buffered bytes.
  std::string save() const override {
    std::vector<uint64_t> v(c_.state, c_.state + 8);
    v.push_back(c_.total[0]);
    v.push_back(c_.total[1]);
    put_bytes(v, c_.buffer, 128);
    return join(v);
  }
  bool restore(std::string_view text) override {
    auto v = parse(text, 10, kAny, 128);
    if (!v) return false;
    for (int i = 0; i < 8; ++i) c_.state[i] = (*v)[i];
    c_.total[0] = (*v)[8];
    c_.total[1] = (*v)[9];
    get_bytes(v->data() + 10, c_.buffer, 128);
    return true;
  }

 private:
  mbedtls_sha512_context c_;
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
      mbedtls_md5_ret(in, len, out);
      break;
    case hash_kind::sha1:
      mbedtls_sha1_ret(in, len, out);
      break;
    case hash_kind::sha256:
      mbedtls_sha256_ret(in, len, out, 0);
      break;
    case hash_kind::sha512:
      mbedtls_sha512_ret(in, len, out, 0);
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
