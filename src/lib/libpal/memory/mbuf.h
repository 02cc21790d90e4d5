// Batch buffer (`mbuf`): one area of equal-sized blocks, filled in order by
// one writer thread and emptied in the same order by reader threads. Blocks
// are not reused before the next mbuf_reset, so at most `capacity` blocks
// pass between two resets. One block per batch may be shorter than the block
// size (the last block of a range) and is read back with its own length.
//
// Ownership: mbuf_init gives an mbuf the owner frees with mbuf_exit.
//
// Threads: one writer (mbuf_get_slot, mbuf_alloc_unref, mbuf_write*) and any
// number of readers (mbuf_read_wait); mbuf_peek_wait/mbuf_release are for a
// single reader that uses nothing else. mbuf_reset only while no other
// thread uses the buffer.
#pragma once
#include <cstddef>
#include <cstdint>

struct mbuf;

// An mbuf of all_size / block_size blocks, or null: all_size must be at
// least 3 ("all_size>2"), block_size at least 1 ("block_size>0"), and at
// least one block must fit ("max_queue_size=%d <=0 error\n").
mbuf* mbuf_init(uint32_t all_size, uint32_t block_size);
// Frees the buffer (null is ignored).
void mbuf_exit(mbuf* h);
// Empties the buffer and clears both events.
void mbuf_reset(mbuf* h);

// Block size and number of blocks.
uint32_t mbuf_block_size(mbuf* h);
uint32_t mbuf_capacity(mbuf* h);
// Blocks written and not yet read.
uint32_t mbuf_in_use(mbuf* h);

// The next free block (block_size bytes) for the writer to fill, or null
// when `capacity` blocks have been written since the reset.
char* mbuf_get_slot(mbuf* h);
// Commits the block taken with mbuf_get_slot holding `size` bytes
// (1..block_size, else "size>0 && size<=ctx->block_size" and -1). 0.
int mbuf_alloc_unref(mbuf* h, uint32_t size);
// Copies `size` bytes into the next block and commits it. 0, or -1 when no
// block is free or the size is out of range.
int mbuf_write(mbuf* h, const void* block, uint32_t size);
// mbuf_write, but while no block is free first waits (twice at most, up to
// `ms` each) for a read. -1 when still no block is free.
int mbuf_write_wait(mbuf* h, const void* block, uint32_t size, int64_t ms);

// Copies the next block into `buf` (`len` at least block_size, else
// "len>=ctx->block_size" and -1), waiting up to `ms` for one to be written.
// The block's length, or 0 when nothing was written in time.
int mbuf_read_wait(mbuf* h, void* buf, uint32_t len, int64_t ms);
// The next block in place (its length in *size_out), waiting up to `ms`; null
// when nothing was written in time. Give it back with mbuf_release.
const char* mbuf_peek_wait(mbuf* h, int64_t ms, uint32_t* size_out);
// Marks the block seen with mbuf_peek_wait as read. 0, or -1 when none is.
int mbuf_release(mbuf* h);
