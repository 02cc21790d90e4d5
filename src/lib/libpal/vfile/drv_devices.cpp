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

int fd_of(os_file_handle_t h) { return static_cast<int>(h) - 1; }

os_file_handle_t stdin_init(const char*, uint32_t) { return STDIN_FILENO + 1; }
os_file_handle_t stdout_init(const char*, uint32_t) { return STDOUT_FILENO + 1; }
os_file_handle_t stderr_init(const char*, uint32_t) { return STDERR_FILENO + 1; }
os_file_handle_t device_init(const char*, uint32_t) { return 1; }

bool dev_exit(os_file_handle_t h) {
  PL_CHK_ASSERT(h, false);
  return true;
}

int64_t std_read(os_file_handle_t h, void* buf, int64_t len) {
  PL_CHK_ASSERT(h && buf, -1);
  return ::read(fd_of(h), buf, static_cast<size_t>(len));
}

int64_t std_pread(os_file_handle_t h, void* buf, int64_t len, int64_t) { return std_read(h, buf, len); }

int64_t std_writ(os_file_handle_t h, const void* buf, int64_t len) {
  PL_CHK_ASSERT(h && buf, -1);
  return ::write(fd_of(h), buf, static_cast<size_t>(len));
}

int64_t std_pwrit(os_file_handle_t h, const void* buf, int64_t len, int64_t) { return std_writ(h, buf, len); }

// A terminal or pipe cannot be synced (EINVAL); that is not a failure.
bool std_sync(os_file_handle_t h) {
  PL_CHK_ASSERT(h, false);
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
    const ssize_t n = ::getrandom(p + done, static_cast<size_t>(len - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += n;
  }
  return len;
}

int64_t random_pread(os_file_handle_t h, void* buf, int64_t len, int64_t) { return random_read(h, buf, len); }

constexpr os_file_ops kStdinOps = {
    .name = "stdin", .init = stdin_init, .init_stream = nullptr, .exit = dev_exit,
    .read = std_read, .writ = nullptr, .pread = std_pread, .pwrit = nullptr,
    .readv = nullptr, .writv = nullptr, .preadv = nullptr, .pwritv = nullptr,
    .sync = dev_sync, .truncate = dev_truncate, .seek = dev_seek, .offset = dev_offset,
    .size = dev_size, .ioctl = dev_ioctl,
};

constexpr os_file_ops kStdoutOps = {
    .name = "stdout", .init = stdout_init, .init_stream = nullptr, .exit = dev_exit,
    .read = nullptr, .writ = std_writ, .pread = nullptr, .pwrit = std_pwrit,
    .readv = nullptr, .writv = nullptr, .preadv = nullptr, .pwritv = nullptr,
    .sync = std_sync, .truncate = dev_truncate, .seek = dev_seek, .offset = dev_offset,
    .size = dev_size, .ioctl = dev_ioctl,
};

constexpr os_file_ops kStderrOps = {
    .name = "stderr", .init = stderr_init, .init_stream = nullptr, .exit = dev_exit,
    .read = nullptr, .writ = std_writ, .pread = nullptr, .pwrit = std_pwrit,
    .readv = nullptr, .writv = nullptr, .preadv = nullptr, .pwritv = nullptr,
    .sync = std_sync, .truncate = dev_truncate, .seek = dev_seek, .offset = dev_offset,
    .size = dev_size, .ioctl = dev_ioctl,
};

constexpr os_file_ops kNullOps = {
    .name = "null", .init = device_init, .init_stream = nullptr, .exit = dev_exit,
    .read = nullptr, .writ = null_writ, .pread = nullptr, .pwrit = null_pwrit,
    .readv = nullptr, .writv = nullptr, .preadv = nullptr, .pwritv = nullptr,
    .sync = dev_sync, .truncate = dev_truncate, .seek = dev_seek, .offset = dev_offset,
    .size = dev_size, .ioctl = dev_ioctl,
};

constexpr os_file_ops kZeroOps = {
    .name = "zero", .init = device_init, .init_stream = nullptr, .exit = dev_exit,
    .read = zero_read, .writ = nullptr, .pread = zero_pread, .pwrit = nullptr,
    .readv = nullptr, .writv = nullptr, .preadv = nullptr, .pwritv = nullptr,
    .sync = nullptr, .truncate = nullptr, .seek = dev_seek, .offset = dev_offset,
    .size = dev_size, .ioctl = dev_ioctl,
};

constexpr os_file_ops kRandomOps = {
    .name = "random", .init = device_init, .init_stream = nullptr, .exit = dev_exit,
    .read = random_read, .writ = nullptr, .pread = random_pread, .pwrit = nullptr,
    .readv = nullptr, .writv = nullptr, .preadv = nullptr, .pwritv = nullptr,
    .sync = nullptr, .truncate = nullptr, .seek = dev_seek, .offset = dev_offset,
    .size = dev_size, .ioctl = dev_ioctl,
};

}  // namespace

const os_file_ops* const g_os_file_special_ops[] = {
    &g_os_file_local_ops, &kStdinOps, &kStdoutOps, &kStderrOps, &kNullOps, &kZeroOps, &kRandomOps, nullptr,
};
