// The codec table and the zcomp context. Both codecs check the output
// capacity, so a hostile packed block cannot write past a buffer.
#include "libpack/zcomp.h"

#include <lz4.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"

// Packs and unpacks blocks through a table of function pointers, one row per codec. zcomp_open
// picks a row and keeps it in the context with the state it created; zcomp_pack and zcomp_unpack
// then forward to that row, and return -1 before an open or after a close. zcomp_unpack_align adds
// a page-aligned output buffer that the context owns and reuses between calls.
struct zcomp_codec {
  const char* name;
  int number;
  void* (*create)(int param);
  void (*destroy)(void* state);
  int (*compress)(void* state, const void* in, int len, void* out, int cap);
  int (*decompress)(void* state, const void* in, int len, void* out, int cap);
};

namespace {

constexpr int kLz4Acceleration = 17;
// Only its address is used: zcomp_open takes a null state as failure, so a codec without state
// still needs a non-null pointer.
int g_none_marker;

void* none_create(int) { return &g_none_marker; }
void none_destroy(void*) {}
int none_copy(void*, const void* in, int len, void* out, int cap) {
  if (len < 0 || len > cap) return -1;
  if (len > 0) std::memcpy(out, in, static_cast<size_t>(len));
  return len;
}

// The memory can stay uninitialised because LZ4_compress_fast_extState sets the state up on each
// call, which also makes every block independent of the one before.
void* lz4_create(int) { return std::malloc(static_cast<size_t>(LZ4_sizeofState())); }
void lz4_destroy(void* state) { std::free(state); }
int lz4_compress(void* state, const void* in, int len, void* out, int cap) {
  return LZ4_compress_fast_extState(state, static_cast<const char*>(in), static_cast<char*>(out), len, cap,
                                    kLz4Acceleration);
}
int lz4_decompress(void*, const void* in, int len, void* out, int cap) {
  return LZ4_decompress_safe(static_cast<const char*>(in), static_cast<char*>(out), len, cap);
}

constexpr zcomp_codec kCodecs[] = {
    {"none", 0, none_create, none_destroy, none_copy, none_copy},
    {"lz4", 1, lz4_create, lz4_destroy, lz4_compress, lz4_decompress},
};

void destroy_instance(zcomp_ctx* ctx) {
  if (ctx->codec != nullptr) ctx->codec->destroy(ctx->state);
  ctx->codec = nullptr;
  ctx->state = nullptr;
}

}  // namespace

zcomp_ctx::~zcomp_ctx() { zcomp_close(this); }

int zcomp_open(zcomp_ctx* ctx) {
  // Closing first means a failed open leaves the context without codec and buffer.
  zcomp_close(ctx);
  for (const zcomp_codec& c : kCodecs) {
    // A non-empty name wins over the number: name "lz4" with number 0 opens lz4, and number
    // becomes 1.
    bool hit = ctx->name[0] != 0 ? std::strcmp(ctx->name, c.name) == 0 : ctx->number == c.number;
    if (!hit) continue;
    void* st = c.create(ctx->param);
    if (st == nullptr) return -1;
    ctx->codec = &c;
    ctx->state = st;
    ctx->number = c.number;
    return 0;
  }
  return -1;
}

void zcomp_close(zcomp_ctx* ctx) {
  destroy_instance(ctx);
  std::free(ctx->abuf);
  ctx->abuf = nullptr;
  ctx->abuf_size = 0;
}

size_t zcomp_bound(size_t n) {
  // Zero marks an input too large to bound; otherwise 1000 bytes give 1000 + 3 + 16 = 1019.
  if (n > 0x7E000000u) return 0;
  return n + n / 255 + 16;
}

int zcomp_pack(zcomp_ctx* ctx, const void* in, int len, void* out, int cap) {
  if (ctx->codec == nullptr) return -1;
  return ctx->codec->compress(ctx->state, in, len, out, cap);
}

int zcomp_unpack(zcomp_ctx* ctx, const void* in, int len, void* out, int cap) {
  if (ctx->codec == nullptr) return -1;
  return ctx->codec->decompress(ctx->state, in, len, out, cap);
}

uint8_t* zcomp_alloc_align_pagesize(zcomp_ctx* ctx, size_t size) {
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 1) {
    LOG2(LOG2_WARN, "pack", "align must >=2\n");
    return nullptr;
  }
  // Growing does not carry the old content over, and pointers to the old buffer become invalid.
  // The old one is freed only after the new allocation succeeds, so a failure keeps it.
  if (ctx->abuf == nullptr || ctx->abuf_size < size) {
    void* p = nullptr;
    // A request of 0 still allocates one byte, which the write to abuf[0] below needs.
    if (posix_memalign(&p, static_cast<size_t>(page), size == 0 ? 1 : size) != 0) return nullptr;
    std::free(ctx->abuf);
    ctx->abuf = static_cast<uint8_t*>(p);
    ctx->abuf_size = size;
  }
  ctx->abuf[0] = 0;
  return ctx->abuf;
}

int zcomp_unpack_align(zcomp_ctx* ctx, const void* in, int len, int expect, uint8_t** out) {
  // A negative length would turn into a huge size_t in the cast below.
  if (expect < 0) return -1;
  uint8_t* buf = zcomp_alloc_align_pagesize(ctx, static_cast<size_t>(expect));
  if (buf == nullptr) return -1;
  // `expect` is also the capacity, so longer output fails in the codec and shorter output fails
  // the comparison. *out is set only on success and stays owned by the context.
  int n = zcomp_unpack(ctx, in, len, buf, expect);
  if (n != expect) return -1;
  *out = buf;
  return 0;
}
