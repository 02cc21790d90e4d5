// Tracked allocator: each block is preceded by a header linking it into a
// circular doubly linked list anchored in the lbuf.
#include "libpal/memory/lbuf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "libpal/err/check.h"

namespace {

// Each allocation is one piece of raw memory holding this header and then the caller's block, so a
// block pointer leads to its list links and size by stepping back one header. alloc() links new
// blocks at the tail, lbuf_free() unlinks one, and lbuf_free_all() takes the whole chain. The
// mutex covers the links and the count, while the hooks run after the guard has let go.
struct alignas(std::max_align_t) lbuf_hdr {
  lbuf_hdr* prev;
  lbuf_hdr* next;
  size_t size;
};

// Valid only for pointers handed out by alloc(); the bytes before any other pointer are not a
// header.
lbuf_hdr* hdr_of(const void* block) {
  return const_cast<lbuf_hdr*>(static_cast<const lbuf_hdr*>(block) - 1);
}

void* block_of(lbuf_hdr* h) { return h + 1; }

}  // namespace

struct lbuf {
  lbuf_param p;
  size_t item_size = 0;  // size of slab blocks; 0 = no slab
  std::mutex mu;
  // The anchor starts out pointing to itself, so linking and unlinking need no case for an empty
  // list or for either end.
  lbuf_hdr anchor{&anchor, &anchor, 0};  // list head; guarded by mu
  size_t count = 0;                      // guarded by mu

  // Takes the mutex unless the caller declared it holds the lock.
  struct guard {
    lbuf* b;
    explicit guard(lbuf* owner) : b(owner) {
      if (!b->p.caller_locks) b->mu.lock();
    }
    ~guard() {
      if (!b->p.caller_locks) b->mu.unlock();
    }
  };

  void* alloc(size_t size, bool zero) {
    void* raw = ::operator new(sizeof(lbuf_hdr) + size, std::nothrow);
    if (raw == nullptr) return nullptr;
    auto* h = new (raw) lbuf_hdr{nullptr, nullptr, size};
    void* block = block_of(h);
    if (zero) memset(block, 0, size);
    {
      guard g(this);
      h->prev = anchor.prev;
      h->next = &anchor;
      anchor.prev->next = h;
      anchor.prev = h;
      ++count;
    }
    // Called once the block is linked and outside the guard, so the hook does not run under a
    // mutex taken here.
    if (p.on_alloc != nullptr) p.on_alloc(p.user, block, size);
    return block;
  }

  // Unlinks the block; the caller frees it.
  void unlink(lbuf_hdr* h) {
    h->prev->next = h->next;
    h->next->prev = h->prev;
    --count;
  }

  void release(lbuf_hdr* h) {
    // The hook runs before the delete, while the block's contents can still be read.
    if (p.on_free != nullptr) p.on_free(p.user, block_of(h), h->size);
    ::operator delete(h);
  }
};

lbuf* lbuf_init(const lbuf_param& params) {
  auto* b = new (std::nothrow) lbuf;
  if (b == nullptr) return nullptr;
  b->p = params;
  b->item_size = params.item_size;
  return b;
}

void lbuf_exit(lbuf* b) {
  if (b == nullptr) return;
  lbuf_free_all(b);
  delete b;
}

void* lbuf_malloc(lbuf* b, size_t size) {
  PL_CHK_ASSERT(b!=NULL, nullptr);
  return b->alloc(size, false);
}

void* lbuf_malloc0(lbuf* b, size_t size) {
  PL_CHK_ASSERT(b!=NULL, nullptr);
  return b->alloc(size, true);
}

char* lbuf_strdup(lbuf* b, const char* text) {
  PL_CHK_ASSERT(b!=NULL, nullptr);
  if (text == nullptr) return nullptr;
  size_t len = strlen(text) + 1;
  auto* copy = static_cast<char*>(b->alloc(len, false));
  if (copy != nullptr) memcpy(copy, text, len);
  return copy;
}

char* lbuf_printf(lbuf* b, const char* fmt, ...) {
  PL_CHK_ASSERT(b!=NULL, nullptr);
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring pass uses up `ap`, so the second pass needs its own copy.
  va_copy(ap2, ap);
  // Writes nothing and gives the length without the NUL: "ab" gives 2 and 3 bytes are allocated. A
  // negative result leaves `text` null.
  int len = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  char* text = nullptr;
  if (len >= 0) {
    text = static_cast<char*>(b->alloc(static_cast<size_t>(len) + 1, false));
    if (text != nullptr) vsnprintf(text, static_cast<size_t>(len) + 1, fmt, ap2);
  }
  va_end(ap2);
  return text;
}

void* lbuf_slab_malloc(lbuf* B) {
  PL_CHK_ASSERT(B!=NULL, nullptr);
  // The failure text given in the header quotes this expression, including the capital B.
  PL_CHK_ASSERT(B->item_size != 0, nullptr);
  return B->alloc(B->item_size, false);
}

void* lbuf_slab_malloc0(lbuf* B) {
  PL_CHK_ASSERT(B!=NULL, nullptr);
  PL_CHK_ASSERT(B->item_size != 0, nullptr);
  return B->alloc(B->item_size, true);
}

void lbuf_free(lbuf* b, void* block) {
  PL_CHK_ASSERT(b!=NULL, );
  if (block == nullptr) return;
  lbuf_hdr* h = hdr_of(block);
  {
    // The scope ends before release(), so on_free and the delete happen without the guard.
    lbuf::guard g(b);
    b->unlink(h);
  }
  b->release(h);
}

void lbuf_free_all(lbuf* b) {
  PL_CHK_ASSERT(b!=NULL, );
  lbuf_hdr* list;
  {
    lbuf::guard g(b);
    if (b->anchor.next == &b->anchor) return;
    // Detach the whole chain, then free it outside the lock.
    list = b->anchor.next;
    // Ends the circular chain with null for the walk below. It has to precede the anchor's reset,
    // which loses the way to the last block.
    b->anchor.prev->next = nullptr;
    b->anchor.next = b->anchor.prev = &b->anchor;
    b->count = 0;
  }
  while (list != nullptr) {
    // Read first, because release() frees the header that holds the link.
    lbuf_hdr* next = list->next;
    b->release(list);
    list = next;
  }
}

void* lbuf_iter_next(lbuf* b, void* block) {
  PL_CHK_ASSERT(b!=NULL, nullptr);
  // Reads the links without the mutex. `block` must still be live, since its header supplies the
  // next step.
  lbuf_hdr* h = block == nullptr ? b->anchor.next : hdr_of(block)->next;
  return h == &b->anchor ? nullptr : block_of(h);
}

size_t lbuf_block_size(const void* block) {
  PL_CHK_ASSERT(block!=NULL, 0);
  return hdr_of(block)->size;
}

size_t lbuf_count(lbuf* b) {
  PL_CHK_ASSERT(b!=NULL, 0);
  lbuf::guard g(b);
  return b->count;
}

void lbuf_lock(lbuf* b) {
  PL_CHK_ASSERT(b!=NULL, );
  // std::mutex is not recursive: without `caller_locks`, a thread holding it must not allocate,
  // free or ask for the count, as these lock again.
  b->mu.lock();
}

void lbuf_unlock(lbuf* b) {
  PL_CHK_ASSERT(b!=NULL, );
  b->mu.unlock();
}
