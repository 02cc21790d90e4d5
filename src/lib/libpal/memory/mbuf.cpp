// Batch buffer: blocks are written at the write index and read at the read
// index of one area; indices and counts change under the mutex, block copies
// happen outside it. A reader claims its block (advances the read index)
// before copying, so every block goes to exactly one reader.
#include "libpal/memory/mbuf.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "libpal/basic/clock.h"
#include "libpal/comm/pcond.h"
#include "libpal/err/check.h"
#include "liblog/log2.h"

// The area is filled once from front to back: both indices only rise, and mbuf_reset() alone makes
// room again. A writer fills the slot at write_idx and publishes it with mbuf_alloc_unref(), or
// lets mbuf_write() do both. A reader either copies a block out with mbuf_read_wait() or borrows
// it with mbuf_peek_wait() and gives it back with mbuf_release(). The two events wake waiters, who
// then check the indices again under the mutex.
struct mbuf {
  uint32_t all_size = 0;
  uint32_t block_size = 0;
  uint32_t capacity = 0;
  std::unique_ptr<char[]> area;
  std::mutex mu;
  // Guarded by mu:
  uint32_t short_idx = 0;  // the block written shorter than block_size ...
  uint32_t short_len = 0;  // ... and its length (0: none)
  uint32_t read_idx = 0;
  uint32_t write_idx = 0;
  // Published blocks whose reading is not finished; it exceeds write_idx - read_idx while a reader
  // is still copying.
  uint32_t in_use = 0;
  bool peeked = false;  // a block is out through mbuf_peek_wait
  pcond* written = nullptr;
  pcond* read_ev = nullptr;

  ~mbuf() {
    pcond_free(written);
    pcond_free(read_ev);
  }

  // Widened before multiplying, so large areas do not overflow 32 bits.
  char* block(uint32_t idx) { return area.get() + static_cast<size_t>(idx) * block_size; }
  uint32_t length(uint32_t idx) const { return short_len != 0 && idx == short_idx ? short_len : block_size; }
  bool has_slot() {
    std::lock_guard lock(mu);
    return write_idx < capacity;
  }
  bool has_block() {
    std::lock_guard lock(mu);
    return read_idx < write_idx;
  }

  // Waits up to `ms` (-1 no limit) until a written block is there.
  bool wait_block(int64_t ms) {
    // A fixed deadline keeps wake-ups from stretching the wait: with 100 ms, a wake-up after 30
    // that finds no block leaves 70. With 0 it only polls.
    const int64_t deadline = os_clock_ms() + (ms < 0 ? 0 : ms);
    while (!has_block()) {
      int64_t left = ms < 0 ? -1 : deadline - os_clock_ms();
      if (ms >= 0 && left <= 0) return false;
      if (pcond_wait(written, left) == -1) return false;
    }
    return true;
  }

  void done_reading() {
    {
      std::lock_guard lock(mu);
      // Lowered only after the copy or the release, so 0 means that no published block is still
      // being read.
      --in_use;
    }
    pcond_signal(read_ev);
  }
};

mbuf* mbuf_init(uint32_t all_size, uint32_t block_size) {
  PL_CHK_ASSERT(all_size>2, nullptr);
  PL_CHK_ASSERT(block_size>0, nullptr);
  // A remainder is dropped: 1000 bytes in blocks of 300 give 3 blocks and an area of 900.
  uint32_t capacity = all_size / block_size;
  if (capacity == 0) {
    LOG2(LOG2_ERR, "pal", "max_queue_size=%d <=0 error\n", static_cast<int>(capacity));
    return nullptr;
  }
  // Owned here until release(), so the early returns below free whatever was already made.
  auto h = std::unique_ptr<mbuf>(new (std::nothrow) mbuf);
  if (h == nullptr) return nullptr;
  h->all_size = all_size;
  h->block_size = block_size;
  h->capacity = capacity;
  h->area.reset(new (std::nothrow) char[static_cast<size_t>(capacity) * block_size]);
  h->written = pcond_new();
  h->read_ev = pcond_new();
  if (h->area == nullptr || h->written == nullptr || h->read_ev == nullptr) return nullptr;
  return h.release();
}

void mbuf_exit(mbuf* h) { delete h; }

void mbuf_reset(mbuf* h) {
  PL_CHK_ASSERT(h!=NULL, );
  {
    std::lock_guard lock(h->mu);
    // Needs all readers and writers to be idle: a reader that claimed its block earlier would
    // afterwards lower in_use from 0 and wrap it.
    h->read_idx = h->write_idx = h->in_use = 0;
    h->short_idx = h->short_len = 0;
    h->peeked = false;
  }
  pcond_reset(h->written);
  pcond_reset(h->read_ev);
}

uint32_t mbuf_block_size(mbuf* h) {
  PL_CHK_ASSERT(h!=NULL, 0);
  return h->block_size;
}

uint32_t mbuf_capacity(mbuf* h) {
  PL_CHK_ASSERT(h!=NULL, 0);
  return h->capacity;
}

uint32_t mbuf_in_use(mbuf* h) {
  PL_CHK_ASSERT(h!=NULL, 0);
  std::lock_guard lock(h->mu);
  return h->in_use;
}

char* mbuf_get_slot(mbuf* h) {
  PL_CHK_ASSERT(h!=NULL, nullptr);
  std::lock_guard lock(h->mu);
  // This does not reserve the slot. Until mbuf_alloc_unref() moves write_idx on, a second caller
  // gets the same address, so writers must take turns.
  return h->write_idx < h->capacity ? h->block(h->write_idx) : nullptr;
}

int mbuf_alloc_unref(mbuf* h, uint32_t size) {
  mbuf* ctx = h;
  PL_CHK_ASSERT(ctx!=NULL, -1);
  PL_CHK_ASSERT(size>0 && size<=ctx->block_size, -1);
  {
    std::lock_guard lock(ctx->mu);
    // The slot must be filled before this call, because a reader may take it as soon as write_idx
    // has moved.
    if (ctx->write_idx >= ctx->capacity) return -1;
    if (size < ctx->block_size) {
      ctx->short_idx = ctx->write_idx;
      ctx->short_len = size;
    }
    ++ctx->in_use;
    ++ctx->write_idx;
  }
  pcond_signal(ctx->written);
  return 0;
}

int mbuf_write(mbuf* h, const void* block, uint32_t size) {
  mbuf* ctx = h;
  PL_CHK_ASSERT(ctx!=NULL && block!=NULL, -1);
  PL_CHK_ASSERT(size>0 && size<=ctx->block_size, -1);
  char* slot = mbuf_get_slot(ctx);
  if (slot == nullptr) return -1;
  memcpy(slot, block, size);
  return mbuf_alloc_unref(ctx, size);
}

int mbuf_write_wait(mbuf* h, const void* block, uint32_t size, int64_t ms) {
  PL_CHK_ASSERT(h!=NULL, -1);
  // Waits at most twice, each time up to `ms`, and looks for room after each wake-up.
  for (int waits = 0; waits < 2 && !h->has_slot(); ++waits) pcond_wait(h->read_ev, ms);
  if (!h->has_slot()) return -1;
  return mbuf_write(h, block, size);
}

int mbuf_read_wait(mbuf* h, void* buf, uint32_t len, int64_t ms) {
  mbuf* ctx = h;
  PL_CHK_ASSERT(ctx!=NULL && buf!=NULL, -1);
  // The buffer must hold a full block, since the actual length is known only once a block is
  // claimed.
  PL_CHK_ASSERT(len>=ctx->block_size, -1);
  if (!ctx->wait_block(ms)) return 0;
  const char* src;
  uint32_t n;
  {
    std::lock_guard lock(ctx->mu);
    if (ctx->read_idx >= ctx->write_idx) return 0;  // another reader took it
    src = ctx->block(ctx->read_idx);
    n = ctx->length(ctx->read_idx);
    // Claiming under the mutex lets the copy run outside it: no other reader gets this block, and
    // no writer returns to its slot before a reset.
    ++ctx->read_idx;
  }
  memcpy(buf, src, n);
  ctx->done_reading();
  return static_cast<int>(n);
}

const char* mbuf_peek_wait(mbuf* h, int64_t ms, uint32_t* size_out) {
  PL_CHK_ASSERT(h!=NULL, nullptr);
  if (!h->wait_block(ms)) return nullptr;
  std::lock_guard lock(h->mu);
  if (h->read_idx >= h->write_idx) return nullptr;
  // read_idx stays put, so until mbuf_release() another peek gives the same block and
  // mbuf_read_wait() would claim it too. Peeking therefore suits a single reader.
  h->peeked = true;
  if (size_out != nullptr) *size_out = h->length(h->read_idx);
  return h->block(h->read_idx);
}

int mbuf_release(mbuf* h) {
  PL_CHK_ASSERT(h!=NULL, -1);
  {
    std::lock_guard lock(h->mu);
    // Without a peeked block nothing moves, so a repeated release cannot skip an unread block.
    if (!h->peeked) return -1;
    h->peeked = false;
    ++h->read_idx;
  }
  h->done_reading();
  return 0;
}
