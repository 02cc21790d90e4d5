// Extended attributes through the Linux calls that do not follow a final
// link. Linux keeps the user namespace as the prefix "user." of each name.
#include "libpal/os/xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "liblog/log2.h"
#include "libpal/string/str_escape.h"
#include "libpal/vfile/os_xattr.h"

namespace {

const std::string kUserPrefix = os_xattr_sys_name("");

// All attribute names of `path` (every namespace), NUL-separated.
bool list_names(const char* path, std::vector<char>* out) {
  for (;;) {
    ssize_t need = llistxattr(path, nullptr, 0);
    if (need <= 0) return false;
    out->resize(static_cast<size_t>(need));
    ssize_t got = llistxattr(path, out->data(), out->size());
    if (got >= 0) {
      out->resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // the list grew in between: ask again
  }
}

}  // namespace

std::string os_get_file_xattr_info(const char* path) {
  std::string info;
  std::vector<char> names;
  if (path == nullptr || !list_names(path, &names)) return info;
  for (size_t at = 0; at < names.size();) {
    const char* full = names.data() + at;
    size_t len = strnlen(full, names.size() - at);
    at += len + 1;
    if (len <= kUserPrefix.size() || kUserPrefix.compare(0, kUserPrefix.size(), full, kUserPrefix.size()) != 0) continue;
    std::string name(full, len);
    ssize_t size = lgetxattr(path, name.c_str(), nullptr, 0);
    if (size < 0) {
      LOG2(LOG2_ERR | LOG2_F_ERRNO, "pal", "getxattr");
      continue;
    }
    str_escape_tab_append(std::string_view(name).substr(kUserPrefix.size()), &info);
    info += "\tX\t";
    info += std::to_string(static_cast<long long>(size));
    info += '\n';
  }
  return info;
}

int os_xattr_remove(const char* path, const char* name) {
  return lremovexattr(path, os_xattr_sys_name(name ? name : "").c_str());
}
