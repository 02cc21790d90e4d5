// Allocator handle (`mem_pool_mgr`): a small table of procedures over a
// backend, so that a container can take its memory from a pool chosen by its
// owner. Kind 0 (MEM_POOL_LBUF, an lbuf) is the only kind; any other kind
// stops the process ("expr[0]: assert failed").
//
// Ownership: mem_pool_mgr_init / mem_slab_mgr_init give a handle freed with
// its own `destroy` procedure (mem_pool_mgr_exit), which frees the backend
// and every block still allocated from it.
//
// Threads: as the backend (an lbuf: any thread).
#pragma once
#include <cstddef>

#include "libpal/memory/lbuf.h"

enum : int { MEM_POOL_LBUF = 0 };

struct mem_pool_mgr {
  int kind = MEM_POOL_LBUF;
  lbuf* backend = nullptr;
  size_t item_size = 0;  // slab handles only; 0 otherwise
  // A block of `size` bytes; a slab handle ignores `size` and gives one item.
  void* (*alloc)(mem_pool_mgr* m, size_t size) = nullptr;
  void (*free)(mem_pool_mgr* m, void* block) = nullptr;
  // Frees every block; the handle stays usable.
  void (*clear)(mem_pool_mgr* m) = nullptr;
  // Frees every block, the backend and the handle itself.
  void (*destroy)(mem_pool_mgr* m) = nullptr;
};
using mem_slab_mgr = mem_pool_mgr;

// A handle of `kind` over a new backend built from `params` (its item size
// is ignored). Null without memory.
mem_pool_mgr* mem_pool_mgr_init(int kind, const lbuf_param& params = {});
// A slab handle whose blocks are `item_size` bytes (must not be 0).
mem_slab_mgr* mem_slab_mgr_init(int kind, const lbuf_param& params, size_t item_size);
// Calls the handle's destroy procedure (null is ignored).
void mem_pool_mgr_exit(mem_pool_mgr* m);
