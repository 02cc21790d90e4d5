// Allocator handles over an lbuf backend.
#include "libpal/memory/mem_pool.h"

#include <new>

#include "libpal/err/check.h"

namespace {

// Adapts the lbuf calls to a handle's procedure table: mgr_new builds the backend and then fills
// the table, and each procedure finds its lbuf through m->backend.
void* pool_alloc(mem_pool_mgr* m, size_t size) { return lbuf_malloc(m->backend, size); }
void* slab_alloc(mem_pool_mgr* m, size_t) { return lbuf_slab_malloc(m->backend); }
void pool_free(mem_pool_mgr* m, void* block) { lbuf_free(m->backend, block); }
void pool_clear(mem_pool_mgr* m) { lbuf_free_all(m->backend); }
void pool_destroy(mem_pool_mgr* m) {
  // The backend goes first, because its pointer is read from the handle.
  lbuf_exit(m->backend);
  delete m;
}

mem_pool_mgr* mgr_new(int kind, lbuf_param params, size_t item_size) {
  // The lbuf is the only backend there is.
  if (kind != MEM_POOL_LBUF) PL_ASSERT(0);
  // Replaces whatever item size the caller set; params is a copy, so the caller's own stays
  // unchanged.
  params.item_size = item_size;
  auto* m = new (std::nothrow) mem_pool_mgr;
  if (m == nullptr) return nullptr;
  m->backend = lbuf_init(params);
  if (m->backend == nullptr) {
    // Plain delete, as the destroy pointer is not set yet.
    delete m;
    return nullptr;
  }
  m->kind = kind;
  m->item_size = item_size;
  m->alloc = item_size != 0 ? slab_alloc : pool_alloc;
  m->free = pool_free;
  m->clear = pool_clear;
  m->destroy = pool_destroy;
  return m;
}

}  // namespace

mem_pool_mgr* mem_pool_mgr_init(int kind, const lbuf_param& params) { return mgr_new(kind, params, 0); }

mem_slab_mgr* mem_slab_mgr_init(int kind, const lbuf_param& params, size_t item_size) {
  // Zero would make mgr_new choose pool_alloc and give a pool handle.
  PL_CHK_ASSERT(item_size>0, nullptr);
  return mgr_new(kind, params, item_size);
}

void mem_pool_mgr_exit(mem_pool_mgr* m) {
  if (m != nullptr) m->destroy(m);
}
