// Block array (`mbuf2`): one area of ceil(all_size / block_size) blocks
// handed out in order, each with a descriptor of three words for its user,
// until mbuf2_clear starts again from the first. It has no lock: one thread
// hands the blocks out (the threads it gives them to own them until the
// next clear).
//
// Ownership: mbuf2_init gives a block array freed with mbuf2_free; the
// descriptors and blocks belong to it.
#pragma once
#include <cstdint>

struct mbuf2;

// One handed-out block and the words its user keeps with it.
struct mbuf2_block {
  char* data = nullptr;  // block_size bytes
  uint64_t user[3] = {0, 0, 0};
};

// A block array, or null when either size is 0 ("all_size>0",
// "block_size>0") or memory ran out.
mbuf2* mbuf2_init(uint32_t all_size, uint32_t block_size);
// The next block's descriptor (its user words cleared), or null with
// "ctx->alloc_idx<ctx->max_idx" when all blocks are handed out.
mbuf2_block* mbuf2_get_block(mbuf2* h);
// Hands the blocks out again from the first.
void mbuf2_clear(mbuf2* h);
// Frees the array (null is ignored).
void mbuf2_free(mbuf2* h);

uint32_t mbuf2_block_size(mbuf2* h);
uint32_t mbuf2_block_count(mbuf2* h);
