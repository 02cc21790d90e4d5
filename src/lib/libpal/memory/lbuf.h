// Tracked allocator (`lbuf`): every block it hands out is linked into one
// list, so that its owner can free them all at once. Optionally it hands
// out blocks of one configured item size (a slab), and calls procedures on
// each block as it is handed out and as it is freed.
//
// Ownership: lbuf_init gives an lbuf the owner frees with lbuf_exit, which
// also frees every block still live. Blocks belong to the lbuf; the caller
// may use them until they are freed (one by one or all at once).
//
// Threads: every list change is made under the lbuf's mutex, so any thread
// may allocate and free. With `caller_locks` set, the lbuf never takes its
// mutex: the caller serialises all calls itself (for instance under its own
// lock, or with lbuf_lock/lbuf_unlock around them).
#pragma once
#include <cstddef>

struct lbuf;

// Called with (user data, block, size) when a block is handed out (after
// zero-filling, if any) and when it is freed.
using lbuf_block_proc = void (*)(void* user, void* block, size_t size);

struct lbuf_param {
  size_t item_size = 0;               // size of lbuf_slab_malloc blocks; 0 = no slab
  lbuf_block_proc on_alloc = nullptr;
  lbuf_block_proc on_free = nullptr;
  void* user = nullptr;               // handed to on_alloc / on_free
  bool caller_locks = false;          // the caller holds the lock around every call
};

// A new lbuf, or null without memory.
lbuf* lbuf_init(const lbuf_param& params = {});
// Frees every live block, then the lbuf (null is ignored).
void lbuf_exit(lbuf* b);

// A block of `size` bytes (uninitialised / zeroed), aligned for any type;
// null without memory or for a null lbuf.
void* lbuf_malloc(lbuf* b, size_t size);
void* lbuf_malloc0(lbuf* b, size_t size);
// A block holding a copy of `text` with its NUL (null text gives null).
char* lbuf_strdup(lbuf* b, const char* text);
// A block holding the formatted text with its NUL.
char* lbuf_printf(lbuf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// One block of the configured item size (uninitialised / zeroed). Without an
// item size: "expr[B->item_size != 0]: chk_assert failed" and null.
void* lbuf_slab_malloc(lbuf* b);
void* lbuf_slab_malloc0(lbuf* b);

// Frees one block of this lbuf (null is ignored).
void lbuf_free(lbuf* b, void* block);
// Frees every live block; the lbuf stays usable.
void lbuf_free_all(lbuf* b);

// Iterates over the live blocks, oldest first: null gives the first block,
// a block gives the one after it; null at the end. The caller must keep the
// list unchanged while iterating (hold lbuf_lock when other threads use it).
void* lbuf_iter_next(lbuf* b, void* block);
// The requested size of a block of this lbuf.
size_t lbuf_block_size(const void* block);
// Number of live blocks.
size_t lbuf_count(lbuf* b);

// The lbuf's own mutex, for callers that declared `caller_locks` or iterate.
void lbuf_lock(lbuf* b);
void lbuf_unlock(lbuf* b);
