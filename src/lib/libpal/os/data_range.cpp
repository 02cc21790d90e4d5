// Data ranges through lseek's SEEK_DATA and SEEK_HOLE.
#include "libpal/os/data_range.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
