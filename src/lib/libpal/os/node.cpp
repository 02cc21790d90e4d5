// Making FIFOs, device nodes and sockets.
#include "libpal/os/node.h"

#include <sys/stat.h>

#include <cerrno>

#include "libpal/err/check.h"

bool os_is_special_mode(uint32_t mode) {
  return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode);
}

int os_mknode(const char* path, uint32_t mode, uint64_t rdev) {
  PL_CHK_ASSERT(path != nullptr, -1);
  if (!os_is_special_mode(mode)) {
    errno = EINVAL;
    return -1;
  }
  const mode_t kind = mode & S_IFMT;
  const dev_t dev = (S_ISCHR(mode) || S_ISBLK(mode)) ? static_cast<dev_t>(rdev) : 0;
  return mknod(path, kind | (mode & 07777), dev);
}
