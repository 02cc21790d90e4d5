// The twelve digest algorithms of the file hasher: their flags, names and
// sizes, and the running digest states that can be saved as text and
// restored.
//
// Tables are constant; a `hash_running` belongs to one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Algorithm flags (a 12-bit word).
enum : uint32_t {
  FILE_HASH_MD5 = 0x1,
  FILE_HASH_SHA1 = 0x2,
  FILE_HASH_PMD5 = 0x4,
  FILE_HASH_PSHA1 = 0x8,
  FILE_HASH_SHA256 = 0x10,
  FILE_HASH_PSHA256 = 0x20,
  FILE_HASH_SHA512 = 0x40,
  FILE_HASH_PSHA512 = 0x80,
  FILE_HASH_SM3 = 0x100,
  FILE_HASH_PSM3 = 0x200,
  FILE_HASH_XXH3 = 0x400,
  FILE_HASH_PXXH3 = 0x800,
  FILE_HASH_ALL = 0xFFF,
};

// The underlying digest functions.
enum class hash_kind { md5, sha1, sha256, sha512, sm3, xxh3 };

enum : size_t { HASH_MAX_DIGEST = 64 };

struct hash_algo {
  uint32_t flag;
  const char* name;
  size_t size;      // digest bytes
  hash_kind kind;   // digest of the whole stream (running) or of each block (parallel)
  bool parallel;
};

// All twelve algorithms in output order: md5, sha1, sha256, sha512, sm3,
// xxh3, pmd5, psha1, psha256, psha512, psm3, pxxh3.
inline constexpr hash_algo kHashAlgos[12] = {
    {FILE_HASH_MD5, "md5", 16, hash_kind::md5, false},
    {FILE_HASH_SHA1, "sha1", 20, hash_kind::sha1, false},
    {FILE_HASH_SHA256, "sha256", 32, hash_kind::sha256, false},
    {FILE_HASH_SHA512, "sha512", 64, hash_kind::sha512, false},
    {FILE_HASH_SM3, "sm3", 32, hash_kind::sm3, false},
    {FILE_HASH_XXH3, "xxh3", 16, hash_kind::xxh3, false},
    {FILE_HASH_PMD5, "pmd5", 16, hash_kind::md5, true},
    {FILE_HASH_PSHA1, "psha1", 20, hash_kind::sha1, true},
    {FILE_HASH_PSHA256, "psha256", 32, hash_kind::sha256, true},
    {FILE_HASH_PSHA512, "psha512", 64, hash_kind::sha512, true},
    {FILE_HASH_PSM3, "psm3", 32, hash_kind::sm3, true},
    {FILE_HASH_PXXH3, "pxxh3", 16, hash_kind::xxh3, true},
};

// One-shot digest of a block; `out` receives the digest size of `kind`.
// Safe to call from any number of threads at once.
void hash_block_digest(hash_kind kind, const void* data, size_t len, uint8_t* out);

// A running digest over a byte stream.
class hash_running {
 public:
  virtual ~hash_running() = default;
  virtual void update(const void* data, size_t len) = 0;
  // The digest of everything fed so far; the state itself is not changed,
  // so feeding may go on.
  virtual void digest(uint8_t* out) const = 0;
  // The state as text (comma-separated hexadecimal numbers, or for xxh3 one
  // hexadecimal string).
  virtual std::string save() const = 0;
  // Replaces the state with a saved one; false (state unchanged) when the
  // text is malformed.
  virtual bool restore(std::string_view text) = 0;
};

// A fresh running state of `kind` (the caller owns it).
std::unique_ptr<hash_running> hash_running_new(hash_kind kind);
