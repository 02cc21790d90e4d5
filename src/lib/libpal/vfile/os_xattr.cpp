// User-namespace extended attributes through the link-level calls.
#include "libpal/vfile/os_xattr.h"

#include <sys/xattr.h>

#include <cerrno>

std::string os_xattr_sys_name(const char* name) { return std::string("user.") + name; }

int os_xattr_get(const char* path, const char* name, std::vector<uint8_t>& value) {
  const std::string sys = os_xattr_sys_name(name);
  // The value may change size between the two calls; retry while it grows.
  for (;;) {
    ssize_t n = lgetxattr(path, sys.c_str(), nullptr, 0);
    if (n < 0) return -1;
    value.resize(static_cast<size_t>(n));
    ssize_t got = lgetxattr(path, sys.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return -1;
  }
}

int os_xattr_set(const char* path, const char* name, const void* data, size_t len) {
  return lsetxattr(path, os_xattr_sys_name(name).c_str(), data, len, 0) == 0 ? 0 : -1;
}
