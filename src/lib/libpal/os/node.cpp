// Making FIFOs, device nodes and sockets.
#include "libpal/os/node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/err/check.h"

// Creates FIFOs, sockets and device nodes. The type bits of the mode are checked before mknodat,
// so a regular file or directory mode fails with EINVAL, and the replacing variant removes the old
// entry first.
bool os_is_special_mode(uint32_t mode) {
  return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode);
}

int os_mknode(const char* path, uint32_t mode, uint64_t rdev) { return os_mknode_at(AT_FDCWD, path, mode, rdev); }

int os_mknode_at(int dirfd, const char* name, uint32_t mode, uint64_t rdev) {
  PL_CHK_ASSERT(name != nullptr, -1);
  if (!os_is_special_mode(mode)) {
    errno = EINVAL;
    return -1;
  }
  const mode_t kind = mode & S_IFMT;
  const dev_t dev = (S_ISCHR(mode) || S_ISBLK(mode)) ? static_cast<dev_t>(rdev) : 0;
  return mknodat(dirfd, name, kind | (mode & 07777), dev);
}

int os_mknode_replace_at(int dirfd, const char* name, uint32_t mode) {
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    errno = ENOTSUP;
    return -1;
  }
  struct stat st;
  // mknodat does not overwrite, so the old entry must go first. A directory is kept, and the
  // creation then fails with EEXIST.
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
      unlinkat(dirfd, name, 0) != 0) {
    return -1;
  }
  return os_mknode_at(dirfd, name, mode, 0);
}
