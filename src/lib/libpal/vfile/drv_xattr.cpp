// The "xattr" stream driver: an extended attribute (of the user namespace,
// or a privileged one: see os_xattr.h) read and written as if it were a
// small file. Reading opens load the whole
// value into memory; every write replaces the attribute's whole value.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libpal/err/check.h"
#include "libpal/vfile/os_xattr.h"
#include "libpal/vfile/vfile_drivers.h"

namespace {

// The handle given to callers is this record's address cast to an integer, so it is valid until
// xattr_exit deletes the record. No descriptor is kept: a write reaches the file through its path
// again.
struct xattr_stream {
  std::string file;
  std::string sys;  // the system's full name
  std::vector<uint8_t> value;
  int64_t pos = 0;
};

xattr_stream* rec(os_file_handle_t h) { return reinterpret_cast<xattr_stream*>(h); }

// Returns 0 on failure. Without OS_FILE_RDONLY the attribute is not looked up, so it need not
// exist yet and the size reads 0 until the first write.
os_file_handle_t xattr_init_stream(const char* file, const char* kind, const char* stream, uint32_t flags) {
  PL_CHK_ASSERT(file && kind, 0);
  auto s = std::make_unique<xattr_stream>();
  s->file = file;
  s->sys = os_xattr_sys_name_of(kind, stream != nullptr ? stream : "");
  if (s->sys.empty()) {
    errno = ENOTSUP;
    return 0;
  }
  // Later reads are served from this copy and do not notice changes made to the attribute by
  // others.
  if ((flags & OS_FILE_RDONLY) && os_xattr_get_sys(s->file.c_str(), s->sys, s->value) != 0) return 0;
  return reinterpret_cast<os_file_handle_t>(s.release());
}

bool xattr_exit(os_file_handle_t h) {
  PL_CHK_ASSERT(h, false);
  delete rec(h);
  return true;
}

// Copies from the loaded value and advances the position. With a 10-byte value at position 8, a
// request for 5 bytes returns min(5, 2) = 2, and the next call returns 0 for the end.
int64_t xattr_read(os_file_handle_t h, void* buf, int64_t len) {
  PL_CHK_ASSERT(h && buf, -1);
  xattr_stream* s = rec(h);
  const auto size = static_cast<int64_t>(s->value.size());
  if (len <= 0 || s->pos < 0 || s->pos >= size) return 0;
  const int64_t n = std::min(len, size - s->pos);
  std::memcpy(buf, s->value.data() + s->pos, static_cast<size_t>(n));
  s->pos += n;
  return n;
}

// Moves the handle's one position and does not restore it, so a following xattr_read continues
// after the bytes read here.
int64_t xattr_pread(os_file_handle_t h, void* buf, int64_t len, int64_t off) {
  PL_CHK_ASSERT(h && buf, -1);
  rec(h)->pos = off;
  return xattr_read(h, buf, len);
}

// The position neither places the data nor advances: writing 3 bytes and then 4 leaves a 4-byte
// value. A length of 0 returns early and leaves the attribute as it was.
int64_t xattr_writ(os_file_handle_t h, const void* buf, int64_t len) {
  PL_CHK_ASSERT(h && buf, -1);
  if (len <= 0) return 0;
  xattr_stream* s = rec(h);
  if (os_xattr_set_sys(s->file.c_str(), s->sys, buf, static_cast<size_t>(len)) != 0) return -1;
  // The copy changes only after the attribute was set, so a failed write leaves size and reads on
  // the old value.
  const auto* p = static_cast<const uint8_t*>(buf);
  s->value.assign(p, p + len);
  return len;
}

int64_t xattr_pwrit(os_file_handle_t h, const void* buf, int64_t len, int64_t off) {
  PL_CHK_ASSERT(h && buf, -1);
  rec(h)->pos = off;
  return xattr_writ(h, buf, len);
}

bool xattr_sync(os_file_handle_t) { return false; }
bool xattr_truncate(os_file_handle_t, int64_t) { return false; }
int64_t xattr_seek(os_file_handle_t, int64_t, int) { return -1; }

int64_t xattr_offset(os_file_handle_t h) {
  PL_CHK_ASSERT(h, -1);
  return rec(h)->pos;
}

int64_t xattr_size(os_file_handle_t h) {
  PL_CHK_ASSERT(h, -1);
  return static_cast<int64_t>(rec(h)->value.size());
}

bool xattr_ioctl(os_file_handle_t h, int, void*, int64_t) {
  PL_CHK_ASSERT(h, false);
  errno = ENOTSUP;
  return false;
}

}  // namespace

// Opening goes through init_stream, since the kind and stream name are needed besides the path.
// Designated initializers must keep the order in which os_file_ops declares its members.
const os_file_ops g_os_file_xattr_ops = {
    .name = "xattr",
    .init = nullptr,
    .init_stream = xattr_init_stream,
    .exit = xattr_exit,
    .read = xattr_read,
    .writ = xattr_writ,
    .pread = xattr_pread,
    .pwrit = xattr_pwrit,
    .readv = nullptr,
    .writv = nullptr,
    .preadv = nullptr,
    .pwritv = nullptr,
    .sync = xattr_sync,
    .truncate = xattr_truncate,
    .seek = xattr_seek,
    .offset = xattr_offset,
    .size = xattr_size,
    .ioctl = xattr_ioctl,
};
