// Unnamed files linked under their name when complete (see new_file.h).
#include "libpal/os/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

bool os_new_file_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

int os_new_file::create(const std::string& target) {
  fd_.reset();
  const size_t slash = target.find_last_of('/');
  std::string dir = ".";
  if (slash != std::string::npos) dir = slash == 0 ? std::string("/") : target.substr(0, slash);
  fd_.reset(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd_) return -1;
  target_ = target;
  return 0;
}

int os_new_file::publish() {
  if (!fd_) {
    errno = EBADF;
    return -1;
  }
  // By descriptor where the kernel allows it to whoever opened the file
  // (or to a privileged process); else through the process's descriptor
  // table, which every kernel with unnamed files offers.
  if (linkat(fd_.get(), "", AT_FDCWD, target_.c_str(), AT_EMPTY_PATH) != 0) {
    if (errno != ENOENT && errno != EPERM) return -1;
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_.get());
    if (linkat(AT_FDCWD, proc, AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0) return -1;
  }
  fd_.reset();
  return 0;
}
