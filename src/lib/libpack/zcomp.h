// The codec layer for file data on the wire: a constant table of codecs
// chosen by name or number, and one context per connection that owns the
// codec state and a page-aligned output buffer. A context is used by one
// thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>

struct zcomp_codec;

struct zcomp_ctx {
  zcomp_ctx() = default;
  ~zcomp_ctx();
  zcomp_ctx(const zcomp_ctx&) = delete;
  zcomp_ctx& operator=(const zcomp_ctx&) = delete;

  const zcomp_codec* codec = nullptr;  // null until opened
  void* state = nullptr;
  uint8_t* abuf = nullptr;  // page-aligned buffer, grown, never shrunk
  size_t abuf_size = 0;
  char name[16] = "";  // empty: choose by number
  int number = 0;
  int param = 0;
};

// Creates the codec named ctx->name (or numbered ctx->number when the name
// is empty), replacing any open one; stores the number back. 0 or -1.
int zcomp_open(zcomp_ctx* ctx);
// Destroys the codec state and frees the buffer.
void zcomp_close(zcomp_ctx* ctx);
// Output bound of compressing n bytes: n + n/255 + 16, 0 above 0x7E000000.
size_t zcomp_bound(size_t n);
// Compressed length (> 0), or a value <= 0 on failure, -1 without a codec.
int zcomp_pack(zcomp_ctx* ctx, const void* in, int len, void* out, int cap);
// Decompressed length, or a negative value (never more than `cap` bytes).
int zcomp_unpack(zcomp_ctx* ctx, const void* in, int len, void* out, int cap);
// Decompresses into the context's buffer, which *out then points to; 0 only
// when exactly `expect` bytes came out, else -1.
int zcomp_unpack_align(zcomp_ctx* ctx, const void* in, int len, int expect, uint8_t** out);
// The context's buffer with at least `size` bytes, or null.
uint8_t* zcomp_alloc_align_pagesize(zcomp_ctx* ctx, size_t size);
