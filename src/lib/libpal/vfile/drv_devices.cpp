// The special devices: the three standard streams (handle = descriptor + 1,
// never closed here) and the "null", "zero" and "random" sources and sinks
// (handle 1). They have no position: seek, offset and size give 0, and no
// control code is supported.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/err/check.h"
#include "libpal/vfile/vfile_drivers.h"

namespace {

// Builds constant operation tables for stream and pseudo devices and lists them, after the
// local-file table, in the array at the end. The openers ignore path and flags and return a
// nonzero handle, since the reads, writes and syncs reject 0. A null slot marks an operation the
// device lacks, such as writing to stdin. Positional reads and writes drop their offset and act as
// the plain ones.
int fd_of(os_file_handle_t h) { return static_cast<int>(h) - 1; }

os_file_handle_t stdin_init(const char*, uint32_t) { return STDIN_FILENO + 1; }
os_file_handle_t stdout_init(const char*, uint32_t) { return STDOUT_FILENO + 1; }
os_file_handle_t stderr_init(const char*, uint32_t) { return STDERR_FILENO + 1; }
// The 1 only signals success. fd_of would turn it into descriptor 0, which is stdin, so the null,
// zero and random functions must not use fd_of.
os_file_handle_t device_init(const char*, uint32_t) { return 1; }

bool dev_exit(os_file_handle_t h) {
  PL_CHK_ASSERT(h, false);
  return true;
}

// Makes one system call, so the result may be shorter than len; 0 means end of input and -1 leaves
// the reason in errno.
int64_t std_read(os_file_handle_t h, void* buf, int64_t len) {
  PL_CHK_ASSERT(h && buf, -1);
  return ::read(fd_of(h), buf, static_cast<size_t>(len));
}

// A real pread fails with ESPIPE on a terminal or pipe, hence the plain read.
int64_t std_pread(os_file_handle_t h, void* buf, int64_t len, int64_t) { return std_read(h, buf, len); }

int64_t std_writ(os_file_handle_t h, const void* buf, int64_t len) {
  PL_CHK_ASSERT(h && buf, -1);
  return ::write(fd_of(h), buf, static_cast<size_t>(len));
}

int64_t std_pwrit(os_file_handle_t h, const void* buf, int64_t len, int64_t) { return std_writ(h, buf, len); }

// A terminal or pipe cannot be synced (EINVAL); that is not a failure.
bool std_sync(os_file_handle_t h) {
  PL_CHK_ASSERT(h, false);
  // errno is looked at only after fsync failed. EROFS, like EINVAL, is what it gives for a
  // descriptor that does not support syncing.
  return ::fsync(fd_of(h)) == 0 || errno == EINVAL || errno == EROFS;
}

bool dev_sync(os_file_handle_t h) {
  PL_CHK_ASSERT(h, false);
  return true;
}

bool dev_truncate(os_file_handle_t h, int64_t) {
  PL_CHK_ASSERT(h, false);
  return true;
}

int64_t dev_seek(os_file_handle_t, int64_t, int) { return 0; }
int64_t dev_offset(os_file_handle_t) { return 0; }
int64_t dev_size(os_file_handle_t) { return 0; }

bool dev_ioctl(os_file_handle_t h, int, void*, int64_t) {
  PL_CHK_ASSERT(h, false);
  errno = ENOTSUP;
  return false;
}

// Claims the full length, so a caller that loops on short writes finishes at once.
int64_t null_writ(os_file_handle_t h, const void* buf, int64_t len) {
  PL_CHK_ASSERT(h && buf, -1);
  return len;
}

int64_t null_pwrit(os_file_handle_t h, const void* buf, int64_t len, int64_t) { return null_writ(h, buf, len); }

int64_t zero_read(os_file_handle_t h, void* buf, int64_t len) {
  PL_CHK_ASSERT(h && buf, -1);
  std::memset(buf, 0, static_cast<size_t>(len));
  return len;
}

int64_t zero_pread(os_file_handle_t h, void* buf, int64_t len, int64_t) { return zero_read(h, buf, len); }

int64_t random_read(os_file_handle_t h, void* buf, int64_t len) {
  PL_CHK_ASSERT(h && buf, -1);
  auto* p = static_cast<uint8_t*>(buf);
  int64_t done = 0;
  while (done < len) {
    // getrandom may give less than asked, so the loop goes on behind the bytes already there: with
    // 300 wanted and 256 received, the next call asks for 44 at p + 256.
    const ssize_t n = ::getrandom(p + done, static_cast<size_t>(len - done), 0);
    if (n < 0) {
      // A signal that interrupts the call is no failure; the same request is made again. Any other
      // error gives -1, even if part of the buffer is filled.
      if (errno == EINTR) continue;
      return -1;
    }
    done += n;
  }
  return len;
}

int64_t random_pread(os_file_handle_t h, void* buf, int64_t len, int64_t) { return random_read(h, buf, len); }

// The slots every device shares (exit, seek, offset, size, ioctl; no vector
// I/O) around its own name, opener, readers, writers, sync and truncate.
struct device_slots {
  const char* name;
  // decltype keeps each slot's type equal to that of the os_file_ops field it is copied into.
  decltype(os_file_ops::init) init;
  decltype(os_file_ops::read) read;
  decltype(os_file_ops::writ) writ;
  decltype(os_file_ops::pread) pread;
  decltype(os_file_ops::pwrit) pwrit;
  decltype(os_file_ops::sync) sync;
  decltype(os_file_ops::truncate) truncate;
};

constexpr os_file_ops device_ops(const device_slots& d) {
  return os_file_ops{
      .name = d.name, .init = d.init, .init_stream = nullptr, .exit = dev_exit,
      .read = d.read, .writ = d.writ, .pread = d.pread, .pwrit = d.pwrit,
      .readv = nullptr, .writv = nullptr, .preadv = nullptr, .pwritv = nullptr,
      .sync = d.sync, .truncate = d.truncate, .seek = dev_seek, .offset = dev_offset,
      .size = dev_size, .ioctl = dev_ioctl,
  };
}

constexpr os_file_ops kStdinOps =
    device_ops({"stdin", stdin_init, std_read, nullptr, std_pread, nullptr, dev_sync, dev_truncate});
constexpr os_file_ops kStdoutOps =
    device_ops({"stdout", stdout_init, nullptr, std_writ, nullptr, std_pwrit, std_sync, dev_truncate});
constexpr os_file_ops kStderrOps =
    device_ops({"stderr", stderr_init, nullptr, std_writ, nullptr, std_pwrit, std_sync, dev_truncate});
constexpr os_file_ops kNullOps =
    device_ops({"null", device_init, nullptr, null_writ, nullptr, null_pwrit, dev_sync, dev_truncate});
// Sync and truncate are null here and for random, unlike for the null device, so a call through
// them needs a null check first.
constexpr os_file_ops kZeroOps =
    device_ops({"zero", device_init, zero_read, nullptr, zero_pread, nullptr, nullptr, nullptr});
constexpr os_file_ops kRandomOps =
    device_ops({"random", device_init, random_read, nullptr, random_pread, nullptr, nullptr, nullptr});

}  // namespace

// The closing nullptr lets a reader walk the list without a count.
const os_file_ops* const g_os_file_special_ops[] = {
    &g_os_file_local_ops, &kStdinOps, &kStdoutOps, &kStderrOps, &kNullOps, &kZeroOps, &kRandomOps, nullptr,
};
