// The local-file driver: a POSIX descriptor behind the handle (descriptor
// plus 1, so that 0 stays the failure value).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/err/check.h"
#include "libpal/vfile/vfile_drivers.h"

namespace {

// Carries out file operations on POSIX descriptors and gathers them in the table at the end. Plain
// reads and writes are single system calls that may transfer less than asked and leave errno as
// the system set it. Finding the size takes several steps: lseek, then fstat or the block device's
// ioctl, and last probing by reads. Control requests pass through one switch, which checks an
// argument's size before using it.
constexpr int64_t kProbeBlock = 4096;
// Doubling stops here so that a device that never ends (a character device
// that always reads full) still gives an answer.
constexpr int64_t kProbeLimit = int64_t{1} << 60;

int fd_of(os_file_handle_t h) { return static_cast<int>(h) - 1; }

// The first access flag found wins, in the order read, write, read-write; with none of them the
// file is opened read-only.
int posix_flags(uint32_t flags) {
  int o;
  if (flags & OS_FILE_RDONLY) {
    o = O_RDONLY;
  } else if (flags & OS_FILE_WRONLY) {
    o = O_WRONLY;
  } else if (flags & OS_FILE_RDWR) {
    o = O_RDWR;
  } else {
    o = O_RDONLY;
  }
  if (flags & OS_FILE_CREATE) o |= O_CREAT;
  if (flags & OS_FILE_APPEND) o |= O_APPEND;
  if (flags & OS_FILE_TRUNC) o |= O_TRUNC;
  if (flags & OS_FILE_SYNC) o |= O_SYNC;
  // O_NONBLOCK keeps the open of a FIFO for reading from waiting for a writer.
  return o | O_NONBLOCK;
}

os_file_handle_t local_init(const char* path, uint32_t flags) {
  PL_CHK_ASSERT(path, 0);
  const int o = posix_flags(flags);
  int fd = ::open(path, o, 0644);
  // Missing parent directories are the case this retry serves: they are made and the open is tried
  // once more. Permission errors are left out, as making directories would not cure them.
  if (fd < 0 && (o & O_CREAT) && errno != EPERM && errno != EACCES) {
    os_file_make_parents(path);
    fd = ::open(path, o, 0644);
  }
  if (fd < 0) return 0;
  return static_cast<os_file_handle_t>(fd) + 1;
}

bool local_exit(os_file_handle_t h) {
  PL_CHK_ASSERT(h, false);
  // The handle must not be used after this, whatever the result: the system may give the same
  // descriptor number to the next file opened.
  return ::close(fd_of(h)) == 0;
}

int64_t local_read(os_file_handle_t h, void* buf, int64_t len) {
  PL_CHK_ASSERT(h && buf, -1);
  return ::read(fd_of(h), buf, static_cast<size_t>(len));
}

int64_t local_writ(os_file_handle_t h, const void* buf, int64_t len) {
  PL_CHK_ASSERT(h && buf, -1);
  return ::write(fd_of(h), buf, static_cast<size_t>(len));
}

int64_t local_pread(os_file_handle_t h, void* buf, int64_t len, int64_t off) {
  PL_CHK_ASSERT(h && buf, -1);
  return ::pread(fd_of(h), buf, static_cast<size_t>(len), off);
}

int64_t local_pwrit(os_file_handle_t h, const void* buf, int64_t len, int64_t off) {
  PL_CHK_ASSERT(h && buf, -1);
  return ::pwrite(fd_of(h), buf, static_cast<size_t>(len), off);
}

int64_t local_readv(os_file_handle_t h, const struct iovec* iov, int cnt) {
  PL_CHK_ASSERT(h && iov, -1);
  return ::readv(fd_of(h), iov, cnt);
}

int64_t local_writv(os_file_handle_t h, const struct iovec* iov, int cnt) {
  PL_CHK_ASSERT(h && iov, -1);
  return ::writev(fd_of(h), iov, cnt);
}

// The positional vector forms leave the descriptor's offset unchanged, as a
// seek, transfer and seek back would.
int64_t local_preadv(os_file_handle_t h, const struct iovec* iov, int cnt, int64_t off) {
  PL_CHK_ASSERT(h && iov, -1);
  return ::preadv(fd_of(h), iov, cnt, off);
}

int64_t local_pwritv(os_file_handle_t h, const struct iovec* iov, int cnt, int64_t off) {
  PL_CHK_ASSERT(h && iov, -1);
  return ::pwritev(fd_of(h), iov, cnt, off);
}

bool local_sync(os_file_handle_t h) {
  PL_CHK_ASSERT(h, false);
  return ::fsync(fd_of(h)) == 0;
}

bool local_truncate(os_file_handle_t h, int64_t len) {
  PL_CHK_ASSERT(h, false);
  return ::ftruncate(fd_of(h), len) == 0;
}

int64_t local_seek(os_file_handle_t h, int64_t off, int whence) {
  PL_CHK_ASSERT(h, -1);
  return ::lseek(fd_of(h), off, whence);
}

int64_t local_offset(os_file_handle_t h) {
  PL_CHK_ASSERT(h, -1);
  // Moving by 0 from the current place reports the offset without changing it; a pipe gives -1.
  return ::lseek(fd_of(h), 0, SEEK_CUR);
}

// A short read, the end of the file and an error all count as not full.
bool probe_full(int fd, int64_t off) {
  char block[kProbeBlock];
  return ::pread(fd, block, sizeof block, off) == kProbeBlock;
}

// Measures a file whose size the system does not report by reading 4096-byte
// blocks: double the offset while blocks are full, then narrow down between
// the last full block and the first short one.
int64_t probe_size(int fd) {
  char block[kProbeBlock];
  int64_t d = 0;
  int64_t h = kProbeBlock;
  // With 12288 bytes, the blocks at 4096 and 8192 are full and the one at 16384 is not, so the
  // search starts with d = 8192 and h = 16384. It finds 12288 empty and 8192 full, which sets d to
  // 12288, the result. Results are multiples of 4096.
  while (h < kProbeLimit && probe_full(fd, h)) {
    d = h;
    h *= 2;
  }
  while (h >= d) {
    // The mask rounds down to a block start, which works because kProbeBlock is a power of two: d
    // = 4096 and h = 8192 give 6144, rounded to 4096.
    const int64_t mid = ((d + h) / 2) & ~(kProbeBlock - 1);
    const ssize_t r = ::pread(fd, block, sizeof block, mid);
    if (r == kProbeBlock) {
      d = mid + kProbeBlock;
    } else {
      if (r < 0 && h + d < 2 * kProbeBlock) break;
      h = mid - kProbeBlock;
    }
  }
  return probe_full(fd, d) ? d + kProbeBlock : d;
}

// Failures give 0, which sends local_size on to probing by reads.
int64_t block_device_size(int fd) {
  int block_size = 0;
  if (::ioctl(fd, BLKSSZGET, &block_size) != 0 || block_size <= 0) {
    LOG2(LOG2_WARN, "pal", "DKIOCGETBLOCKSIZE error\n");
    return 0;
  }
  uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    LOG2(LOG2_WARN, "pal", "DKIOCGETBLOCKCOUNT error\n");
    return 0;
  }
  const uint64_t count = bytes / static_cast<uint64_t>(block_size);
  // Dividing and multiplying back rounds the size down to whole blocks.
  return static_cast<int64_t>(count) * block_size;
}

int64_t local_size(os_file_handle_t h) {
  PL_CHK_ASSERT(h, -1);
  const int fd = fd_of(h);
  // Measuring moves the descriptor's offset, so it is saved and put back. No other thread may do
  // plain reads or writes on this handle meanwhile.
  const off_t saved = ::lseek(fd, 0, SEEK_CUR);
  int64_t size = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, saved, SEEK_SET);
  // Neither value settles the matter: a block device is then asked by ioctl, and for anything else
  // st_size is taken.
  if (size == 0 || size == -1) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      LOG2(LOG2_DBG | LOG2_F_ERRNO, "pal", "fstat error: ");
      return -1;
    }
    size = S_ISBLK(st.st_mode) ? block_device_size(fd) : st.st_size;
  }
  // Files under /proc, for example, report 0 although reads return data. Only reading tells them
  // from an empty file, for which the probe gives 0 again.
  if (size == 0) {
    size = probe_size(fd);
    ::lseek(fd, saved, SEEK_SET);
  }
  return size;
}

// Continues after a partial write: if 600 of 1000 bytes at offset 4096 are written, the next call
// writes 400 at 4696. The descriptor's own offset stays unchanged.
bool write_range(int fd, const os_file_range* r) {
  const auto* p = static_cast<const uint8_t*>(r->data);
  int64_t done = 0;
  while (done < r->length) {
    const ssize_t n = ::pwrite(fd, p + done, static_cast<size_t>(r->length - done), r->offset + done);
    // A result of 0 counts as failure too, since a write without progress would repeat forever.
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

bool set_times(int fd, const os_file_times* t) {
  struct timespec ts[2];
  ts[0].tv_sec = t->atime_sec;
  // UTIME_OMIT makes futimens leave that time as it is and ignore the seconds beside it.
  ts[0].tv_nsec = t->atime_set == 0 ? UTIME_OMIT : t->atime_nsec;
  ts[1].tv_sec = t->mtime_sec;
  ts[1].tv_nsec = t->mtime_sec == 0 ? UTIME_OMIT : t->mtime_nsec;
  if (::futimens(fd, ts) == 0) return true;
  struct timeval tv[2];
  tv[0].tv_sec = t->atime_sec;
  // futimes takes microseconds, so the remainder is dropped: 123456789 ns becomes 123456.
  tv[0].tv_usec = t->atime_nsec / 1000;
  tv[1].tv_sec = t->mtime_sec;
  tv[1].tv_usec = t->mtime_nsec / 1000;
  return ::futimes(fd, tv) == 0;
}

// Checks that a control argument is present and large enough.
bool arg_ok(const void* arg, int64_t len, size_t need) {
  // The cast keeps the comparison signed; otherwise a negative len would convert to a huge value
  // and pass.
  if (arg != nullptr && len >= static_cast<int64_t>(need)) return true;
  errno = EINVAL;
  return false;
}

bool local_ioctl(os_file_handle_t h, int code, void* arg, int64_t len) {
  PL_CHK_ASSERT(h, false);
  const int fd = fd_of(h);
  switch (code) {
    case OS_FILE_CAN_SPARSE:
      return true;
    case OS_FILE_WRITE_RANGE:
      return arg_ok(arg, len, sizeof(os_file_range)) && write_range(fd, static_cast<os_file_range*>(arg));
    case OS_FILE_SET_TIMES:
      return arg_ok(arg, len, sizeof(os_file_times)) && set_times(fd, static_cast<os_file_times*>(arg));
    case OS_FILE_SET_MODE:
      // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644
      // becomes 0644.
      return arg_ok(arg, len, sizeof(uint32_t)) && ::fchmod(fd, *static_cast<uint32_t*>(arg) & 07777) == 0;
    case OS_FILE_SET_OWNER: {
      if (!arg_ok(arg, len, sizeof(os_file_owner))) return false;
      const auto* o = static_cast<os_file_owner*>(arg);
      return ::fchown(fd, o->uid, o->gid) == 0;
    }
    default:
      // Codes up to OS_FILE_SET_OWNER that have no case fail with errno untouched.
      if (code > OS_FILE_SET_OWNER) errno = EPERM;
      return false;
  }
}

}  // namespace

// init_stream is null because this driver opens by path only.
const os_file_ops g_os_file_local_ops = {
    .name = "file",
    .init = local_init,
    .init_stream = nullptr,
    .exit = local_exit,
    .read = local_read,
    .writ = local_writ,
    .pread = local_pread,
    .pwrit = local_pwrit,
    .readv = local_readv,
    .writv = local_writv,
    .preadv = local_preadv,
    .pwritv = local_pwritv,
    .sync = local_sync,
    .truncate = local_truncate,
    .seek = local_seek,
    .offset = local_offset,
    .size = local_size,
    .ioctl = local_ioctl,
};
