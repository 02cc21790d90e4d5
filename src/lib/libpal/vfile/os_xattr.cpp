// Extended attributes through the link-level calls.
#include "libpal/vfile/os_xattr.h"

#include <sys/xattr.h>

#include <cerrno>

namespace {

constexpr std::string_view kPrivileged[] = {"security.", "trusted."};

}  // namespace

std::string os_xattr_sys_name(const char* name) { return std::string("user.") + name; }

bool os_xattr_is_privileged(std::string_view sys_name) {
  for (std::string_view ns : kPrivileged) {
    // The strict size test refuses a bare prefix: "security." (9 bytes) fails, "security.a" (10)
    // passes.
    if (sys_name.size() > ns.size() && sys_name.substr(0, ns.size()) == ns) return true;
  }
  return false;
}

std::string os_xattr_sys_name_of(std::string_view kind, std::string_view name) {
  if (kind == "X") return "user." + std::string(name);
  // A "P" name already carries its namespace, so it is returned unchanged; "user.a" under "P"
  // falls through to the empty result.
  if (kind == "P" && os_xattr_is_privileged(name)) return std::string(name);
  return {};
}

// After -1 the contents of `value` are unspecified, since it may already have been resized for the
// second call.
int os_xattr_get_sys(const char* path, const std::string& sys, std::vector<uint8_t>& value) {
  // The value may change size between the two calls; retry while it grows.
  for (;;) {
    ssize_t n = lgetxattr(path, sys.c_str(), nullptr, 0);
    if (n < 0) return -1;
    value.resize(static_cast<size_t>(n));
    ssize_t got = lgetxattr(path, sys.c_str(), value.data(), value.size());
    if (got >= 0) {
      // Trims the buffer when the value shrank in between: probed at 20 bytes, read as 12, it ends
      // at 12.
      value.resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return -1;
  }
}

int os_xattr_set_sys(const char* path, const std::string& sys, const void* data, size_t len) {
  // Flag 0 both creates and replaces; XATTR_CREATE or XATTR_REPLACE would make one case fail.
  return lsetxattr(path, sys.c_str(), data, len, 0) == 0 ? 0 : -1;
}

int os_xattr_get(const char* path, const char* name, std::vector<uint8_t>& value) {
  return os_xattr_get_sys(path, os_xattr_sys_name(name), value);
}

int os_xattr_set(const char* path, const char* name, const void* data, size_t len) {
  return os_xattr_set_sys(path, os_xattr_sys_name(name), data, len);
}
