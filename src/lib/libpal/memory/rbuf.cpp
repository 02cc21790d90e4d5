// Ring of fixed-size slots. Record n lives in slot n modulo the capacity;
// the write and read counts say which slots hold unread records.
#include "libpal/memory/rbuf.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "libpal/comm/pcond.h"
#include "libpal/err/check.h"
#include "liblog/log2.h"

// The soft assertion of this module, which logs under the tag "bsv".
#define RB_CHK_ASSERT(expr, ret)                                     \
  do {                                                               \
    if (!(expr)) {                                                   \
      LOG2(LOG2_ERR, "bsv", "expr[%s]: chk_assert failed\n", #expr); \
      pl_log_stack("bsv");                                           \
      return ret;                                                    \
    }                                                                \
  } while (0)

// Passes records through a circular area using two counts that only grow between clears: wcount
// picks the slot to write, rcount the oldest slot to read. Under mu, held_records equals wcount -
// rcount, and both reading and dropping go through take(), which keeps the counts and held_bytes
// in step. Writers signal `written` and readers signal `read_ev`, each after releasing mu; the
// waiting calls recheck held() after each wake-up. Sizes and capacity are fixed by rbuf_init, so
// they are read without the lock.
struct rbuf {
  uint32_t all_size = 0;
  uint32_t BlockSize = 0;  // slot size: block size + length width
  uint32_t bs_byte = 0;    // length width
  uint32_t capacity = 0;   // slots
  std::unique_ptr<char[]> area;
  std::mutex mu;
  // Guarded by mu:
  uint64_t wcount = 0;  // records written since the last clear
  uint64_t rcount = 0;  // records read or dropped since the last clear
  uint32_t held_records = 0;
  // Its held, capacity and size fields stay 0 here; rbuf_stats fills them in the caller's copy.
  rbuf_stat st;  // the counters; held_bytes lives apart
  std::atomic<uint64_t> held_bytes{0};
  pcond* written = nullptr;
  pcond* read_ev = nullptr;

  ~rbuf() {
    pcond_free(written);
    pcond_free(read_ev);
  }

  // With capacity 3, count 7 maps to slot 1.
  char* slot(uint64_t count) { return area.get() + static_cast<size_t>(count % capacity) * BlockSize; }

  uint32_t slot_len(const char* s) const {
    uint32_t len = 0;
    // The unsigned char cast stops bytes above 127 from sign-extending into the higher bits. Bytes
    // 0x2c, 0x01 give 44 + 256 = 300.
    for (uint32_t i = 0; i < bs_byte; ++i) len |= static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    return len;
  }

  void set_slot_len(char* s, uint32_t len) const {
    for (uint32_t i = 0; i < bs_byte; ++i) s[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  }

  // Takes the oldest record off the ring (the caller holds mu); gives its length.
  uint32_t take() {
    // Read before rcount moves on, and only valid while held_records is above 0. The data stays in
    // the slot, but a writer may reuse it once mu is released.
    uint32_t len = slot_len(slot(rcount));
    ++rcount;
    --held_records;
    held_bytes.fetch_sub(len);
    return len;
  }

  // Locks mu itself, so it must not be called with mu held.
  uint32_t held() {
    std::lock_guard lock(mu);
    return held_records;
  }
};

rbuf* rbuf_init(uint32_t all_size, uint32_t block_size) {
  RB_CHK_ASSERT(all_size>2, nullptr);
  // Blocks of 64 KiB and more are allowed: their records carry 4-byte lengths.
  if (block_size <= 2) RB_CHK_ASSERT(block_size>2 && block_size<=UINT16_MAX, nullptr);
  const uint32_t bs_byte = block_size < 65536 ? 2 : 4;
  // 64-bit, so a block size near the 32-bit limit cannot wrap. For all_size 100 and block_size 10
  // the slot is 12 bytes and the capacity 8, leaving 4 bytes unused.
  const uint64_t slot_size = static_cast<uint64_t>(block_size) + bs_byte;
  const uint64_t capacity = all_size / slot_size;
  if (capacity < 2) {
    LOG2(LOG2_ERR, "bsv", "MaxQueueSize=%d <2 error\n", static_cast<int>(capacity));
    return nullptr;
  }
  auto h = std::unique_ptr<rbuf>(new (std::nothrow) rbuf);
  if (h == nullptr) return nullptr;
  h->all_size = all_size;
  h->BlockSize = static_cast<uint32_t>(slot_size);
  h->bs_byte = bs_byte;
  h->capacity = static_cast<uint32_t>(capacity);
  h->area.reset(new (std::nothrow) char[capacity * slot_size]);
  h->written = pcond_new();
  h->read_ev = pcond_new();
  if (h->area == nullptr || h->written == nullptr || h->read_ev == nullptr) return nullptr;
  return h.release();
}

void rbuf_exit(rbuf* h) { delete h; }

void rbuf_clear(rbuf* h) {
  RB_CHK_ASSERT(h!=NULL, );
  {
    std::lock_guard lock(h->mu);
    h->wcount = h->rcount = 0;
    h->held_records = 0;
    h->held_bytes.store(0);
  }
  // The ring is now empty, so a writer in rbuf_write_wait can go on.
  pcond_signal(h->read_ev);
}

int rbuf_write(rbuf* h, const void* block, uint32_t size) {
  rbuf* ctx = h;
  RB_CHK_ASSERT(ctx!=NULL && block!=NULL, -1);
  RB_CHK_ASSERT(size>0 && size<=ctx->BlockSize-ctx->bs_byte, -1);
  {
    std::lock_guard lock(ctx->mu);
    // In a full ring both counts map to the same slot: with capacity 3, rcount 4 and wcount 7 both
    // give slot 1. The oldest record must be taken off before its slot is overwritten.
    if (ctx->held_records == ctx->capacity) {
      uint32_t len = ctx->take();
      ctx->st.dropped_bytes += len;
      ctx->st.dropped_records += 1;
    }
    char* s = ctx->slot(ctx->wcount);
    ctx->set_slot_len(s, size);
    memcpy(s + ctx->bs_byte, block, size);
    ++ctx->wcount;
    ++ctx->held_records;
    ctx->st.written_bytes += size;
    ctx->st.written_records += 1;
    ctx->held_bytes.fetch_add(size);
  }
  pcond_signal(ctx->written);
  return 0;
}

int rbuf_write_wait(rbuf* h, const void* block, uint32_t size, int64_t ms) {
  RB_CHK_ASSERT(h!=NULL, -1);
  // Wants two free slots: with capacity 3 and 2 records held it still waits.
  for (int waits = 0; waits < 2 && h->capacity - h->held() <= 1; ++waits) pcond_wait(h->read_ev, ms);
  if (h->capacity - h->held() <= 1) return -1;
  return rbuf_write(h, block, size);
}

int rbuf_read(rbuf* h, void* buf, uint32_t len, int mode, int64_t ms, const rbuf_proc& proc) {
  rbuf* ctx = h;
  RB_CHK_ASSERT(ctx!=NULL, -1);
  RB_CHK_ASSERT(mode>=RBUF_READ_RECORDS && mode<=RBUF_READ_DATA, -1);
  if (mode == RBUF_READ_EACH) {
    RB_CHK_ASSERT(proc, -1);
  } else {
    RB_CHK_ASSERT(buf!=NULL, -1);
    if (mode == RBUF_READ_RECORDS) {
      RB_CHK_ASSERT(len>=ctx->BlockSize, -1);
    } else {
      // Equivalent to `len` holding a full block, as BlockSize includes the length width.
      RB_CHK_ASSERT(len+ctx->bs_byte>=ctx->BlockSize, -1);
    }
    for (int waits = 0; waits < 2 && ctx->held() == 0; ++waits) pcond_wait(ctx->written, ms);
  }
  auto* out = static_cast<char*>(buf);
  uint32_t used = 0;
  {
    // Held for the whole loop, procedure calls included, so `proc` must not call an rbuf function
    // that locks this ring.
    std::lock_guard lock(ctx->mu);
    while (ctx->held_records > 0) {
      const uint32_t rest = len - used;
      // Tests for a full slot, not the record's real size. With 12-byte slots and `len` 30, 3-byte
      // records take 5 bytes each; after four of them 10 bytes remain and reading stops.
      if (mode == RBUF_READ_RECORDS && rest < ctx->BlockSize) break;
      if (mode == RBUF_READ_DATA && rest + ctx->bs_byte < ctx->BlockSize) break;
      // The address and slot number are fetched before take() advances rcount.
      const char* s = ctx->slot(ctx->rcount);
      const uint32_t slot_no = static_cast<uint32_t>(ctx->rcount % ctx->capacity);
      const uint32_t rlen = ctx->take();
      ctx->st.read_bytes += rlen;
      if (mode == RBUF_READ_EACH) {
        proc(s + ctx->bs_byte, rlen, slot_no, ctx->bs_byte);
        continue;
      }
      if (mode == RBUF_READ_RECORDS) {
        // Copies the length bytes as stored, so they are little-endian on any host.
        memcpy(out + used, s, ctx->bs_byte + rlen);
        used += ctx->bs_byte + rlen;
      } else {
        memcpy(out + used, s + ctx->bs_byte, rlen);
        used += rlen;
      }
      if (mode == RBUF_READ_ONE) break;
    }
  }
  pcond_signal(ctx->read_ev);
  return mode == RBUF_READ_EACH ? 0 : static_cast<int>(used);
}

uint64_t rbuf_get_drop_count(rbuf* h) {
  RB_CHK_ASSERT(h!=NULL, 0);
  std::lock_guard lock(h->mu);
  return h->st.dropped_records;
}

int rbuf_stats(rbuf* h, rbuf_stat* out) {
  RB_CHK_ASSERT(h!=NULL && out!=NULL, -1);
  std::lock_guard lock(h->mu);
  *out = h->st;
  out->held_records = h->held_records;
  // held_bytes changes only under mu, so here it agrees with held_records.
  out->held_bytes = h->held_bytes.load();
  out->capacity = h->capacity;
  out->slot_size = h->BlockSize;
  out->bs_byte = h->bs_byte;
  return 0;
}

uint64_t rbuf_held_bytes(rbuf* h) {
  RB_CHK_ASSERT(h!=NULL, 0);
  return h->held_bytes.load();
}
