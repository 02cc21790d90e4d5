// The SM3 digest (GB/T 32905): 32-byte output over 64-byte blocks.
//
// Plain value type with no shared state: one context per thread at a time.
// The fields are public because the hashing layer saves and restores them
// as text (2 counter words, 8 chaining words, 64 buffered bytes).
#pragma once
#include <cstddef>
#include <cstdint>

struct sm3_ctx {
  uint32_t total[2];   // bytes processed: total[0] low word, total[1] high word
  uint32_t state[8];   // chaining value
  uint8_t buffer[64];  // partial block; total[0] % 64 bytes are valid
};

enum : size_t { SM3_DIGEST_SIZE = 32 };

void sm3_starts(sm3_ctx* ctx);
void sm3_update(sm3_ctx* ctx, const void* data, size_t len);
// Writes the 32-byte digest; the context must be started again before reuse.
void sm3_finish(sm3_ctx* ctx, uint8_t out[SM3_DIGEST_SIZE]);
// One-shot digest of `len` bytes.
void sm3(const void* data, size_t len, uint8_t out[SM3_DIGEST_SIZE]);
