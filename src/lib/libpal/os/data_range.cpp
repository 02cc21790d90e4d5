// Data ranges through lseek's SEEK_DATA and SEEK_HOLE; writes that leave
// holes past the end.
#include "libpal/os/data_range.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libpal/err/check.h"

int os_next_data_range(int fd, int64_t from, int64_t end, int64_t* start, int64_t* stop) {
  PL_CHK_ASSERT(fd >= 0 && start != nullptr && stop != nullptr, -1);
  if (from >= end) return 0;
  const off_t data = lseek(fd, from, SEEK_DATA);
  if (data < 0) {
    if (errno == ENXIO) return 0;  // nothing but holes up to the end of the file
    if (errno != EINVAL && errno != EOPNOTSUPP) return -1;
    *start = from;  // no hole lookup here: all of it is data
    *stop = end;
    return 1;
  }
  if (data >= end) return 0;
  // The end of the file counts as a hole, so a hole is always found, unless
  // the file shrank in between.
  const off_t hole = lseek(fd, data, SEEK_HOLE);
  if (hole < 0) return errno == ENXIO ? 0 : -1;
  *start = data;
  *stop = std::min<int64_t>(hole, end);
  return 1;
}

namespace {

// Pieces a write past the end tests for zeros: the usual file-system block.
constexpr size_t kHolePiece = 4096;
// Largest single write of a data run: bigger writes cost the kernel more per
// byte (1 GiB into the page cache: 0.17 s of system time in 256 KiB writes,
// 1 to 1.4 s in 2 MiB ones, 0.7 s in 4 KiB ones).
constexpr size_t kWriteMax = 256 * 1024;

bool all_zero(const uint8_t* p, size_t n) { return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0); }

int pwrite_all(int fd, const uint8_t* buf, size_t n, int64_t off) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = pwrite(fd, buf + done, n - done, off + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return 0;
}

// Makes [off, off + n) of `fd` read as zeros, the zeros being those of
// `zeros`: a hole punched where the file system can, else written.
int zero_range(int fd, const uint8_t* zeros, size_t n, int64_t off) {
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, static_cast<off_t>(n)) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return -1;
  return pwrite_all(fd, zeros, n, off);
}

}  // namespace

int os_pwrite_holes_past_end(int fd, const void* buf, size_t n, int64_t off) {
  PL_CHK_ASSERT(fd >= 0 && (buf != nullptr || n == 0) && off >= 0, -1);
  if (n == 0) return 0;
  const auto* data = static_cast<const uint8_t*>(buf);
  struct stat sb {};
  if (fstat(fd, &sb) != 0) return -1;
  int64_t size = sb.st_size;
  // Runs of pieces still to go out, at most one of them open at a time: data
  // pieces leave together (in writes of up to kWriteMax), zero pieces inside
  // the file are made zeros at once.
  size_t data_pos = 0;
  size_t data_len = 0;
  size_t run_pos = 0;
  size_t run_len = 0;
  const auto flush_data = [&] {
    if (data_len == 0) return 0;
    const int64_t at = off + static_cast<int64_t>(data_pos);
    for (size_t done = 0; done < data_len; done += kWriteMax) {
      const size_t k = std::min(kWriteMax, data_len - done);
      if (pwrite_all(fd, data + data_pos + done, k, at + static_cast<int64_t>(done)) != 0) return -1;
    }
    size = std::max(size, at + static_cast<int64_t>(data_len));
    data_len = 0;
    return 0;
  };
  const auto flush_run = [&] {
    const int rc = run_len == 0 ? 0 : zero_range(fd, data + run_pos, run_len, off + static_cast<int64_t>(run_pos));
    run_len = 0;
    return rc;
  };
  for (size_t pos = 0; pos < n; pos += kHolePiece) {
    const size_t k = std::min(kHolePiece, n - pos);
    const int64_t at = off + static_cast<int64_t>(pos);
    if (all_zero(data + pos, k)) {
      if (flush_data() != 0) return -1;
      if (at >= size) continue;  // past the end: stays a hole
      if (run_len == 0) run_pos = pos;
      run_len += k;
      continue;
    }
    if (flush_run() != 0) return -1;
    if (data_len == 0) data_pos = pos;
    data_len += k;
  }
  if (flush_data() != 0 || flush_run() != 0) return -1;
  const int64_t end = off + static_cast<int64_t>(n);
  return size < end ? ftruncate(fd, end) : 0;
}
