// Reading the enumerator's queues: chunks of whole records within the read
// time-out.
#include <algorithm>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/err/check.h"
#include "librdir/rdir.h"
#include "librdir/rdir_handle.h"
#include "librdir/rdir_stream.h"

namespace {

// Wait of one read after the first ones (ms).
constexpr int64_t kSliceMs = 500;

// Recursive stream: its final empty record ends the read.
int is_end_record(const char* data, uint32_t len) { return len > 0 && data[0] == RDIR_STREAM_END; }

// Single-directory listings: the end "\r<code>" may follow the last lines in
// the same record (a listed line never holds a raw carriage return).
int holds_end(const char* data, uint32_t len) { return memchr(data, RDIR_STREAM_END, len) != nullptr ? 1 : 0; }

// The wait of the next read: a slice, never past the read time-out; -1 once
// the time-out has passed.
int64_t next_slice(const librdir* h, int64_t start) {
  const int64_t left = static_cast<int64_t>(h->read_timeout) - (os_clock_ms() - start);
  if (left <= 0) {
    LOG2(LOG2_DBG, "rdir", "readdir data timeout=%d\n", static_cast<int>(h->read_timeout));
    return -1;
  }
  return std::min(left, kSliceMs);
}

}  // namespace

int librdir_read_item_list1(librdir* h, char* buf, uint32_t len) {
  PL_CHK_ASSERT(h!=NULL && buf!=NULL && len>1, -1);
  if (h->file_end && h->dir_end) h->file_end = h->dir_end = 0;
  const int64_t start = os_clock_ms();
  for (int64_t slice = 0; slice >= 0; slice = next_slice(h, start)) {
    if (!h->file_end) {
      int n = qbuf_read(h->hqbuf_file.get(), buf + 1, len - 1, QBUF_READ_LINES, slice, holds_end, &h->file_end);
      if (n > 0) {
        buf[0] = RDIR_CHUNK_FILES;
        return n + 1;
      }
    }
    if (!h->dir_end) {
      // The file queue may have used up part of the slice.
      if (slice > 0) slice = std::clamp<int64_t>(h->read_timeout - (os_clock_ms() - start), 0, slice);
      int n = qbuf_read(h->hqbuf_dir.get(), buf + 1, len - 1, QBUF_READ_LINES, slice, holds_end, &h->dir_end);
      if (n > 0) {
        buf[0] = RDIR_CHUNK_DIRS;
        return n + 1;
      }
    }
  }
  return 0;
}

int librdir_read_item_list2(librdir* h, char* buf, uint32_t len) {
  PL_CHK_ASSERT(h!=NULL && buf!=NULL && len>0, -1);
  const int64_t start = os_clock_ms();
  for (int64_t slice = std::min<int64_t>(h->read_timeout, kSliceMs); slice >= 0; slice = next_slice(h, start)) {
    int n = qbuf_read(h->hqbuf_file.get(), buf, len, QBUF_READ_LINES, slice, is_end_record);
    if (n > 0) return n;
  }
  return 0;
}

int librdir_read_item_list(librdir* h, char* buf, uint32_t len) {
  PL_CHK_ASSERT(h!=NULL, -1);
  return (h->flag & RDIR_F_RECURSIVE) ? librdir_read_item_list2(h, buf, len) : librdir_read_item_list1(h, buf, len);
}
