// Block array: one area cut into equal blocks, handed out in order.
#include "libpal/memory/mbuf2.h"

#include <memory>
#include <new>

#include "libpal/err/check.h"

// Keeps a cursor, alloc_idx, over two parallel arrays: descriptor i belongs to the block at byte i
// * block_size. Handing out a block advances the cursor, and a clear only sets it back to 0, so
// descriptors kept from before a clear alias the ones given out after it.
struct mbuf2 {
  uint32_t block_size = 0;
  uint32_t max_idx = 0;    // number of blocks
  uint32_t alloc_idx = 0;  // blocks handed out since the last clear
  std::unique_ptr<char[]> area;
  std::unique_ptr<mbuf2_block[]> desc;
};

mbuf2* mbuf2_init(uint32_t all_size, uint32_t block_size) {
  PL_CHK_ASSERT(all_size>0, nullptr);
  PL_CHK_ASSERT(block_size>0, nullptr);
  auto h = std::unique_ptr<mbuf2>(new (std::nothrow) mbuf2);
  if (h == nullptr) return nullptr;
  h->block_size = block_size;
  // Rounds up without the 32-bit overflow that adding block_size - 1 first could cause: 10 bytes
  // in blocks of 4 give 2 + 1 = 3 blocks, 12 bytes.
  h->max_idx = all_size / block_size + (all_size % block_size != 0 ? 1 : 0);
  h->area.reset(new (std::nothrow) char[static_cast<size_t>(h->max_idx) * block_size]);
  h->desc.reset(new (std::nothrow) mbuf2_block[h->max_idx]);
  if (h->area == nullptr || h->desc == nullptr) return nullptr;
  return h.release();
}

mbuf2_block* mbuf2_get_block(mbuf2* h) {
  mbuf2* ctx = h;
  PL_CHK_ASSERT(ctx!=NULL, nullptr);
  PL_CHK_ASSERT(ctx->alloc_idx<ctx->max_idx, nullptr);
  mbuf2_block* d = &ctx->desc[ctx->alloc_idx];
  *d = mbuf2_block{};
  // Widened before multiplying, since the offset can exceed 32 bits.
  d->data = ctx->area.get() + static_cast<size_t>(ctx->alloc_idx) * ctx->block_size;
  ++ctx->alloc_idx;
  return d;
}

void mbuf2_clear(mbuf2* h) {
  PL_CHK_ASSERT(h!=NULL, );
  h->alloc_idx = 0;
}

void mbuf2_free(mbuf2* h) { delete h; }

uint32_t mbuf2_block_size(mbuf2* h) {
  PL_CHK_ASSERT(h!=NULL, 0);
  return h->block_size;
}

uint32_t mbuf2_block_count(mbuf2* h) {
  PL_CHK_ASSERT(h!=NULL, 0);
  return h->max_idx;
}
