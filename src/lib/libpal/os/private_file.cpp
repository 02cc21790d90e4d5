// Creating owner-only files (see private_file.h).
#include "libpal/os/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Creates the file with one exclusive open; EEXIST counts as success, so racing callers can both
// get 0.
int os_create_private_file(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return ::close(fd) == 0 ? 0 : -1;
  return errno == EEXIST ? 0 : -1;
}
