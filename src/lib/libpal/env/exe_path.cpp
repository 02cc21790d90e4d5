// Executable path from /proc/self/exe.
#include "libpal/env/exe_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

int os_exe_get_name(std::string* path) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return -1;
  // readlink truncates silently and adds no NUL, so a completely filled buffer counts as too long
  // and the length is passed on explicitly.
  if (static_cast<size_t>(n) >= sizeof buf) {
    errno = ENAMETOOLONG;
    return -1;
  }
  path->assign(buf, static_cast<size_t>(n));
  return 0;
}

std::string os_exe_dir_of(const std::string& exe_path) {
  size_t slash = exe_path.rfind('/');
  // Adding 1 keeps the slash: "/zidi" gives "/".
  return slash == std::string::npos ? std::string() : exe_path.substr(0, slash + 1);
}
