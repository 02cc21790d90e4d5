// Record queue: each record is one lbuf block {link word, reserved word,
// length, data}; the queue links records through their first word, so
// queueing allocates nothing beyond the record.
#include "libpal/memory/qbuf.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "libpal/basic/clock.h"
#include "libpal/comm/queue.h"
#include "libpal/err/check.h"
#include "libpal/memory/lbuf.h"
#include "liblog/log2.h"

namespace {

// Moves byte records from writers to a reader without holding a lock of its own. A write copies
// the data behind a qbuf_rec header in one pool block and pushes that block; a read pops blocks,
// copies or hands out their data and frees them. A record that does not fit is parked in `pending`
// with the offset already consumed, and the next read starts there. The link word must stay the
// first member, because the queue threads records through it.
struct qbuf_rec {
  void* link;      // the queue's link word while queued
  void* reserved;  // unused
  uint32_t len;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

void rec_free(void* pool, void* rec) { lbuf_free(static_cast<lbuf*>(pool), rec); }

}  // namespace

struct qbuf {
  queue* q = nullptr;
  lbuf* pool = nullptr;
  qbuf_rec* pending = nullptr;  // reader only
  uint32_t pending_off = 0;     // bytes of `pending` already read (reader only)
  uint64_t max_bytes = 0;       // 0: no bound
  std::mutex mu;                // guards bytes and shut
  std::condition_variable room;
  uint64_t bytes = 0;  // record data taken by writers and not yet freed by the reader
  bool shut = false;

  ~qbuf() {
    // The queue closes before the pool goes, since the records it still holds are blocks of that
    // pool.
    queue_close(q);
    lbuf_exit(pool);  // also frees the pending record
  }
};

qbuf* qbuf_init(uint32_t capacity, uint64_t max_bytes) {
  auto* h = new (std::nothrow) qbuf;
  if (h == nullptr) return nullptr;
  h->max_bytes = max_bytes;
  h->pool = lbuf_init();
  if (h->pool != nullptr) {
    queue_param qp;
    qp.user = h->pool;
    qp.capacity = capacity;
    qp.not_alloc_node = true;
    qp.free_proc = rec_free;
    h->q = queue_create(qp);
  }
  if (h->q == nullptr) {
    delete h;
    return nullptr;
  }
  return h;
}

void qbuf_exit(qbuf* h) { delete h; }

namespace {

// Takes `len` bytes of the byte bound, waiting up to `ms` (-1 no limit) for
// them; false when the time ran out or the qbuf was shut.
bool take_room(qbuf* h, uint32_t len, int64_t ms) {
  std::unique_lock<std::mutex> lk(h->mu);
  const auto fits = [&] { return h->shut || h->max_bytes == 0 || h->bytes == 0 || h->bytes + len <= h->max_bytes; };
  if (ms < 0) {
    h->room.wait(lk, fits);
  } else if (!h->room.wait_for(lk, std::chrono::milliseconds(ms), fits)) {
    return false;
  }
  if (h->shut) return false;
  h->bytes += len;
  return true;
}

void give_room(qbuf* h, uint32_t len) {
  {
    std::lock_guard<std::mutex> lk(h->mu);
    h->bytes -= len;
  }
  h->room.notify_all();
}

// Frees a record the reader has taken whole.
void rec_done(qbuf* h, qbuf_rec* rec) {
  const uint32_t len = rec->len;
  lbuf_free(h->pool, rec);
  give_room(h, len);
}

}  // namespace

int qbuf_write_timeout(qbuf* h, const void* data, uint32_t len, int64_t ms) {
  PL_CHK_ASSERT(h!=NULL, -1);
  PL_CHK_ASSERT(data!=NULL || len==0, -1);
  const int64_t start = os_clock_ms();
  if (!take_room(h, len, ms)) return -1;
  auto* rec = static_cast<qbuf_rec*>(lbuf_malloc(h->pool, sizeof(qbuf_rec) + len));
  if (rec == nullptr) {
    give_room(h, len);
    return -1;
  }
  rec->reserved = nullptr;
  rec->len = len;
  if (len > 0) memcpy(rec->data(), data, len);
  const int64_t left = ms < 0 ? -1 : std::max<int64_t>(0, ms - (os_clock_ms() - start));
  if (queue_push_wait(h->q, rec, left) != 0) {
    lbuf_free(h->pool, rec);
    give_room(h, len);
    return -1;
  }
  return 0;
}

int qbuf_write(qbuf* h, const void* data, uint32_t len) { return qbuf_write_timeout(h, data, len, 0); }

namespace {

// Length of the longest run of whole lines ("\n"-ended) at the start of
// `data` that fits into `room` bytes; 0 when not even one fits.
uint32_t lines_that_fit(const char* data, uint32_t len, uint32_t room) {
  // Scans backwards, so the first line feed met is the last that fits: "ab\ncd\n" with room 5
  // gives 3.
  const uint32_t n = room < len ? room : len;
  for (uint32_t i = n; i > 0; --i) {
    if (data[i - 1] == '\n') return i;
  }
  return 0;
}

}  // namespace

int qbuf_read(qbuf* h, void* buf, uint32_t len, int mode, int64_t ms, const qbuf_proc& proc,
              int* end_flag) {
  PL_CHK_ASSERT(h!=NULL, -1);
  PL_CHK_ASSERT(mode>=QBUF_READ_RECORDS && mode<=QBUF_READ_LINES, -1);
  PL_CHK_ASSERT(mode!=QBUF_READ_EACH || proc, -1);
  PL_CHK_ASSERT(mode==QBUF_READ_EACH || buf!=NULL || len==0, -1);
  const bool data_mode = mode == QBUF_READ_DATA || mode == QBUF_READ_LINES;
  auto* out = static_cast<char*>(buf);
  uint32_t used = 0;
  for (bool first = true;; first = false) {
    qbuf_rec* rec = h->pending;
    uint32_t off = h->pending_off;
    h->pending = nullptr;
    h->pending_off = 0;
    if (rec == nullptr) rec = static_cast<qbuf_rec*>(queue_pop_wait(h->q, first ? ms : 0));
    if (rec == nullptr) break;
    const char* data = rec->data() + off;
    const uint32_t data_len = rec->len - off;
    if (mode == QBUF_READ_EACH) {
      proc(data, data_len);
      rec_done(h, rec);
      continue;
    }
    const uint32_t need = mode == QBUF_READ_RECORDS ? data_len + 4 : data_len;
    if (need > len - used) {
      const uint32_t part = mode == QBUF_READ_LINES ? lines_that_fit(data, data_len, len - used) : 0;
      if (part > 0) {
        memcpy(out + used, data, part);
        used += part;
      }
      h->pending = rec;
      h->pending_off = off + part;
      if (first && part == 0) LOG2(LOG2_ERR, "pal", "len=%u blen=%u len must >= blen", len, need);
      break;
    }
    char* dst = out + used;
    if (mode == QBUF_READ_RECORDS) {
      memcpy(dst, &data_len, 4);
      dst += 4;
    }
    if (data_len > 0) memcpy(dst, data, data_len);
    used += need;
    rec_done(h, rec);
    if (mode == QBUF_READ_ONE) break;
    if (data_mode && proc && proc(dst, need) != 0) {
      if (end_flag != nullptr) *end_flag = 1;
      break;
    }
  }
  return mode == QBUF_READ_EACH ? 0 : static_cast<int>(used);
}

uint32_t qbuf_count(qbuf* h) {
  PL_CHK_ASSERT(h!=NULL, 0);
  return queue_size(h->q);
}

uint64_t qbuf_bytes(qbuf* h) {
  PL_CHK_ASSERT(h!=NULL, 0);
  std::lock_guard<std::mutex> lk(h->mu);
  return h->bytes;
}

void qbuf_shut(qbuf* h) {
  if (h == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(h->mu);
    h->shut = true;
  }
  h->room.notify_all();
}
