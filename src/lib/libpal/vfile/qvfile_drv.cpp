// Stream drivers: the local-file adapter onto os_file and the read-only
// memory-text driver.
#include "libpal/vfile/qvfile_drv.h"

#include <algorithm>
#include <cstring>

#include "libpal/vfile/os_file.h"

namespace {

// Gives streams two interchangeable sets of operations: one forwards to os_file, the other serves
// a caller's NUL-terminated text read-only. Handles travel as uintptr_t, with 0 for a failed open,
// and are cast back on entry. A memory handle is a mem_text allocated in mem_open, moved by seeks
// and reads, and freed in mem_close, after which it must not be used.
os_file* file_of(uintptr_t h) { return reinterpret_cast<os_file*>(h); }

uintptr_t local_open(void*, const char* path, uint32_t flags) {
  return reinterpret_cast<uintptr_t>(os_file_open(path, flags));
}
int local_close(uintptr_t h) { return os_file_close(file_of(h)) ? 0 : -1; }
int64_t local_size(uintptr_t h) { return os_file_size(file_of(h)); }
int64_t local_seek(uintptr_t h, int64_t off, int whence) { return os_file_seek(file_of(h), off, whence); }
int64_t local_read(uintptr_t h, void* buf, int64_t len) { return os_file_read(file_of(h), buf, len); }
int64_t local_write(uintptr_t h, const void* buf, int64_t len) { return os_file_write(file_of(h), buf, len); }
int local_sync(uintptr_t h) { return os_file_fsync(file_of(h)) ? 0 : -1; }

// The caller's text, not copied.
struct mem_text {
  const char* text;
  // Measured once at open, without the NUL.
  int64_t len;
  int64_t pos;
};

mem_text* text_of(uintptr_t h) { return reinterpret_cast<mem_text*>(h); }

uintptr_t mem_open(void*, const char* text, uint32_t) {
  if (text == nullptr) return 0;
  return reinterpret_cast<uintptr_t>(new mem_text{text, static_cast<int64_t>(std::strlen(text)), 0});
}

int mem_close(uintptr_t h) {
  delete text_of(h);
  return 0;
}

int64_t mem_size(uintptr_t h) { return text_of(h)->len; }

// A position before the start is refused; one beyond the end reads nothing.
int64_t mem_seek(uintptr_t h, int64_t off, int whence) {
  mem_text* m = text_of(h);
  int64_t pos;
  switch (whence) {
    case 0: pos = off; break;
    case 1: pos = m->pos + off; break;
    case 2: pos = m->len + off; break;
    default: return m->pos;
  }
  if (pos < 0) return -1;
  m->pos = pos;
  return pos;
}

int64_t mem_read(uintptr_t h, void* buf, int64_t len) {
  mem_text* m = text_of(h);
  // A seek may have left the position past the end; without this test the size below would be
  // negative.
  if (m->pos >= m->len || len <= 0) return 0;
  // With len 10, pos 7 and a request for 8 bytes, n is 3.
  const int64_t n = std::min(len, m->len - m->pos);
  std::memcpy(buf, m->text + m->pos, static_cast<size_t>(n));
  m->pos += n;
  return n;
}

}  // namespace

// Indexed by QVFILE_DRV_LOCAL and QVFILE_DRV_MEMORY, so the order must match that enum. The memory
// entry has null write and sync pointers, which must not be called.
const qvfile_drv g_qvfile_drv[2] = {
    {nullptr, nullptr, local_open, local_close, local_size, local_seek, local_read, local_write, local_sync,
     nullptr},
    {nullptr, nullptr, mem_open, mem_close, mem_size, mem_seek, mem_read, nullptr, nullptr, nullptr},
};
