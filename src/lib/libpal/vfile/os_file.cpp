// The file object: driver choice at open, dispatch through the operation
// table, sparse writes and close.
#include "libpal/vfile/os_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libpal/vfile/vfile_drivers.h"

namespace {

constexpr int kMaxParts = 3;
// Sparse writes look for zeros a file-system block at a time: a coarser
// piece would fill the holes between small data ranges (adjacent pieces of
// one kind still go out as one write).
constexpr int64_t kSparsePiece = 4096;

// Picks the driver of a resolved path: a special device by its exact name
// under "/dev/", else the local driver.
const os_file_ops* pick_driver(const std::string& path) {
  if (path.rfind("/dev/", 0) != 0) return &g_os_file_local_ops;
  const std::string_view rest = std::string_view(path).substr(5);
  for (const os_file_ops* const* ops = g_os_file_special_ops; *ops != nullptr; ++ops) {
    if (rest == (*ops)->name) return *ops;
  }
  return &g_os_file_local_ops;
}

// Sparse set-up of a freshly opened writable file. False when its size
// cannot be learnt.
bool sparse_setup(os_file* f, uint32_t flags) {
  if (!(flags & OS_FILE_SPARSE) || !(flags & (OS_FILE_WRONLY | OS_FILE_RDWR))) return true;
  // Lack of sparse support is not an error: the open succeeds and the file is written in the
  // ordinary way.
  if (f->ops->ioctl == nullptr || !f->ops->ioctl(f->handle, OS_FILE_CAN_SPARSE, nullptr, 0)) return true;
  const int64_t size = f->ops->size != nullptr ? f->ops->size(f->handle) : -1;
  // Without a starting size, close could not know where to truncate, so the open has to fail.
  if (size < 0) return false;
  f->sparse = true;
  f->size = size;
  // After a truncating open there is no old content, so a skipped range reads as zeros. Otherwise
  // skipping would leave old bytes where the caller wrote zeros.
  f->write_zeros = !(flags & OS_FILE_TRUNC);
  return true;
}

// Steps shared by every open once the driver gave a handle.
os_file* finish_open(std::unique_ptr<os_file> f, std::string path, uint32_t flags) {
  f->path = std::move(path);
  if (!sparse_setup(f.get(), flags)) {
    const int saved = errno;
    // Freeing the os_file record does not close the driver handle, so it is closed here. The
    // caller should see the errno of the size query, not one left by this close.
    f->ops->exit(f->handle);
    errno = saved;
    return nullptr;
  }
  return f.release();
}

// Opens a multi-part name ("file\0type\0name\0\0"). `plain` receives the
// single part of a one-part name, which the caller opens as a plain path.
os_file* open_stream(const char* path, uint32_t flags, std::string& plain, bool& is_plain) {
  const char* parts[kMaxParts + 1] = {};
  int n = 0;
  const char* p = path;
  while (*p != '\0') {
    if (n == kMaxParts) {
      LOG2(LOG2_ERR, "pal", "[%s] error: more '0' sep, max_sep=%d\n", path, kMaxParts);
      n = 0;
      break;
    }
    parts[n++] = p;
    p += std::strlen(p) + 1;
  }
  if (n == 0) {
    os_set_errno_verr(VERR_INVALID_PARAMETER);
    return nullptr;
  }
  if (n == 1) {
    plain = parts[0];
    is_plain = true;
    return nullptr;
  }
  if (std::strcmp(parts[1], "X") != 0 && std::strcmp(parts[1], "P") != 0) {
    os_set_errno_verr(VERR_NOT_SUPPORTED);
    return nullptr;
  }
  const char* name = n == 3 ? parts[2] : "";
  const os_file_ops* ops = &g_os_file_xattr_ops;
  const os_file_handle_t h = ops->init_stream(parts[0], parts[1], name, flags);
  if (h == 0) return nullptr;
  auto f = std::make_unique<os_file>();
  f->ops = ops;
  f->handle = h;
  // The stored path is the whole multi-part name with its terminators.
  return finish_open(std::move(f), std::string(path, static_cast<size_t>(p - path)), flags);
}

os_file* open_with(const os_file_ops* ops, const std::string& path, uint32_t flags) {
  // The xattr table has no `init`, so a plain open through it ends here.
  if (ops->init == nullptr) {
    errno = ENOTSUP;
    return nullptr;
  }
  const os_file_handle_t h = ops->init(path.c_str(), flags);
  if (h == 0) return nullptr;
  // The record is made only after the driver succeeds, so a failed `init` leaves nothing to free.
  auto f = std::make_unique<os_file>();
  f->ops = ops;
  f->handle = h;
  return finish_open(std::move(f), path, flags);
}

bool all_zero(const uint8_t* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Writes a whole data run through the driver, retrying short writes.
bool write_data_run(os_file* f, const uint8_t* p, int64_t len, int64_t off) {
  int64_t done = 0;
  while (done < len) {
    const int64_t n = f->ops->pwrit(f->handle, p + done, len - done, off + done);
    // A count of zero is treated as failure too, since retrying without progress could loop
    // forever.
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// A run of zero bytes: a hole, or written when the file keeps old content.
bool write_zero_run(os_file* f, const uint8_t* p, int64_t len, int64_t off) {
  if (!f->write_zeros) return true;
  os_file_range r{p, off, len};
  return os_file_ioctl(f, OS_FILE_WRITE_RANGE, &r, sizeof r);
}

// Joins neighbouring pieces of the same kind into runs, so each run costs one call. A 200000-byte
// buffer splits into three pieces of 65536 and one of 3392; if the second and third are zero, the
// runs are 65536 data bytes, 131072 zeros and 3392 data bytes. Pieces are counted from the start
// of the buffer, not from a file offset. A failed run gives -1 even when earlier runs have been
// written.
int64_t sparse_pwrit(os_file* ctx, const uint8_t* data, int64_t len, int64_t off) {
  PL_CHK_ASSERT(ctx->ops->pwrit, -1);
  int64_t run_start = 0;  // buffer index where the pending run begins
  int64_t run_len = 0;
  bool run_zero = false;
  const auto flush_run = [&]() {
    if (run_len == 0) return true;
    const uint8_t* p = data + run_start;
    return run_zero ? write_zero_run(ctx, p, run_len, off + run_start)
                    : write_data_run(ctx, p, run_len, off + run_start);
  };
  for (int64_t pos = 0; pos < len; pos += kSparsePiece) {
    const int64_t n = std::min(kSparsePiece, len - pos);
    const bool zero = all_zero(data + pos, n);
    // The kind changed, so the finished run goes out before this piece starts a new one.
    if (run_len != 0 && zero != run_zero) {
      if (!flush_run()) return -1;
      run_len = 0;
    }
    if (run_len == 0) {
      run_start = pos;
      run_zero = zero;
    }
    run_len += n;
  }
  // The loop flushes only on a change of kind, so the last run is still pending here.
  if (!flush_run()) return -1;
  // Skipped zeros advance the logical size as well; close needs this to extend the file over a
  // trailing hole.
  ctx->size = std::max(ctx->size, off + len);
  return len;
}

}  // namespace

os_file* os_file_open(const char* path, uint32_t flags) {
  PL_CHK_ASSERT(path, nullptr);
  // Declared outside the branch because `path` may point into it until the path has been resolved.
  std::string plain;
  if (flags & OS_FILE_STREAM) {
    bool is_plain = false;
    os_file* f = open_stream(path, flags, plain, is_plain);
    if (!is_plain) return f;
    path = plain.c_str();
  }
  const std::string resolved = os_file_resolve_path(path, flags);
  return open_with(pick_driver(resolved), resolved, flags);
}

os_file* os_file_open_ops(const os_file_ops* ops, const char* path, uint32_t flags) {
  PL_CHK_ASSERT(ops && path, nullptr);
  return open_with(ops, path, flags);
}

bool os_file_close(os_file* file) {
  PL_CHK_ASSERT(file, false);
  // Takes ownership at once, so the record is freed on every return below.
  std::unique_ptr<os_file> ctx(file);
  bool ok = true;
  if (ctx->sparse) {
    // A failed truncate would leave the file short of its trailing hole.
    if (!os_file_ftruncate(ctx.get(), ctx->size) || !os_file_fsync(ctx.get())) {
      LOG2(LOG2_ERR | LOG2_F_ERRNO, "pal", "sparse close [%s] error: ", ctx->path.c_str());
      ok = false;
    }
  }
  PL_CHK_ASSERT(ctx->ops->exit, false);
  if (!ctx->ops->exit(ctx->handle)) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "pal", "close [%s] error: ", ctx->path.c_str());
    return false;
  }
  return ok;
}

int64_t os_file_read(os_file* file, void* buf, int64_t len) {
  PL_CHK_ASSERT(file && buf, -1);
  os_file* ctx = file;
  PL_CHK_ASSERT(ctx->ops->read, -1);
  return ctx->ops->read(ctx->handle, buf, len);
}

int64_t os_file_write(os_file* file, const void* data, int64_t len) {
  PL_CHK_ASSERT(file && data, -1);
  os_file* ctx = file;
  PL_CHK_ASSERT(ctx->ops->writ, -1);
  return ctx->ops->writ(ctx->handle, data, len);
}

int64_t os_file_pread(os_file* file, void* buf, int64_t len, int64_t off) {
  PL_CHK_ASSERT(file && buf, -1);
  os_file* ctx = file;
  PL_CHK_ASSERT(ctx->ops->pread, -1);
  return ctx->ops->pread(ctx->handle, buf, len, off);
}

int64_t os_file_pwrit(os_file* file, const void* data, int64_t len, int64_t off) {
  PL_CHK_ASSERT(file && data, -1);
  os_file* ctx = file;
  // Offset -1 bypasses the zero-run handling and reaches the driver unchanged.
  if (ctx->sparse && off != -1) return sparse_pwrit(ctx, static_cast<const uint8_t*>(data), len, off);
  PL_CHK_ASSERT(ctx->ops->pwrit, -1);
  return ctx->ops->pwrit(ctx->handle, data, len, off);
}

int64_t os_file_seek(os_file* file, int64_t off, int whence) {
  PL_CHK_ASSERT(file, -1);
  os_file* ctx = file;
  PL_CHK_ASSERT(ctx->ops->seek, -1);
  return ctx->ops->seek(ctx->handle, off, whence);
}

// Gives the driver's figure, not the logical `size` field, which can be ahead of it while a
// trailing hole waits for close.
int64_t os_file_size(os_file* file) {
  PL_CHK_ASSERT(file, -1);
  os_file* ctx = file;
  PL_CHK_ASSERT(ctx->ops->size, -1);
  return ctx->ops->size(ctx->handle);
}

bool os_file_fsync(os_file* file) {
  PL_CHK_ASSERT(file, false);
  os_file* ctx = file;
  PL_CHK_ASSERT(ctx->ops->sync, false);
  return ctx->ops->sync(ctx->handle);
}

bool os_file_ftruncate(os_file* file, int64_t len) {
  PL_CHK_ASSERT(file, false);
  os_file* ctx = file;
  PL_CHK_ASSERT(ctx->ops->truncate, false);
  return ctx->ops->truncate(ctx->handle, len);
}

bool os_file_ioctl(os_file* file, int code, void* arg, int64_t len) {
  if (file == nullptr) return false;
  os_file* ctx = file;
  PL_CHK_ASSERT(ctx->ops->ioctl, false);
  return ctx->ops->ioctl(ctx->handle, code, arg, len);
}

bool os_file_write_range(os_file* file, const void* data, int64_t off, int64_t len) {
  os_file_range r{data, off, len};
  return os_file_ioctl(file, OS_FILE_WRITE_RANGE, &r, sizeof r);
}

bool os_file_set_times(os_file* file, const os_file_times& times) {
  // The control call takes a non-const pointer, so a local copy is passed. As in the other
  // wrappers, the argument lives only until the call returns.
  os_file_times t = times;
  return os_file_ioctl(file, OS_FILE_SET_TIMES, &t, sizeof t);
}

bool os_file_set_mode(os_file* file, uint32_t mode) {
  return os_file_ioctl(file, OS_FILE_SET_MODE, &mode, sizeof mode);
}

bool os_file_set_owner(os_file* file, uint32_t uid, uint32_t gid) {
  os_file_owner o{uid, gid};
  return os_file_ioctl(file, OS_FILE_SET_OWNER, &o, sizeof o);
}

os_file_handle_t os_file_handle(const os_file* file) { return file != nullptr ? file->handle : 0; }

const char* os_file_path(const os_file* file) { return file != nullptr ? file->path.c_str() : ""; }
