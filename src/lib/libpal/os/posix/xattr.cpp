// Extended attributes through the Linux calls that do not follow a final
// link. Linux keeps the user namespace as the prefix "user." of each name.
#include "libpal/os/xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/listdir.h"
#include "libpal/string/str_escape.h"
#include "libpal/vfile/os_acl.h"
#include "libpal/vfile/os_xattr.h"

namespace {

// Lists the extended attributes of a path as text lines and removes single ones by name. A listing
// reads the NUL-separated names from the kernel, keeps those the `what` bits ask for, sizes each
// with a further call and appends the ACL lines last. A removal first turns the caller's name into
// the kernel's name. The prefix below serves both the filter and the shortening of listed names.
const std::string kUserPrefix = os_xattr_sys_name("");

// All attribute names of `path` (every namespace), NUL-separated.
bool list_names(const char* path, std::vector<char>* out) {
  for (;;) {
    ssize_t need = llistxattr(path, nullptr, 0);
    // An empty list ends here just like a failure; the caller writes no attribute lines for
    // either.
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

// A name that is the bare prefix does not count: nothing would be left of it to print.
bool is_user(std::string_view name) {
  return name.size() > kUserPrefix.size() && name.substr(0, kUserPrefix.size()) == kUserPrefix;
}

}  // namespace

uint32_t os_xattr_list_of_ls(uint32_t ls_flags) {
  uint32_t what = 0;
  if (ls_flags & OS_LS_XATTR) what |= OS_XATTR_LIST_USER;
  // The privileged bit only widens an attribute listing: OS_LS_PRIV_XATTR without OS_LS_XATTR adds
  // nothing.
  if ((ls_flags & OS_LS_XATTR) && (ls_flags & OS_LS_PRIV_XATTR)) what |= OS_XATTR_LIST_PRIV;
  if (ls_flags & OS_LS_ACL) what |= OS_XATTR_LIST_ACL;
  return what;
}

std::string os_get_file_xattr_info(const char* path, uint32_t what) {
  std::string info;
  std::vector<char> names;
  if (path == nullptr) return info;
  if ((what & (OS_XATTR_LIST_USER | OS_XATTR_LIST_PRIV)) != 0 && list_names(path, &names)) {
    for (size_t at = 0; at < names.size();) {
      const char* full = names.data() + at;
      size_t len = strnlen(full, names.size() - at);
      at += len + 1;
      const std::string_view name(full, len);
      const bool user = (what & OS_XATTR_LIST_USER) != 0 && is_user(name);
      const bool priv = (what & OS_XATTR_LIST_PRIV) != 0 && os_xattr_is_privileged(name);
      if (!user && !priv) continue;
      const std::string sys(name);
      ssize_t size = lgetxattr(path, sys.c_str(), nullptr, 0);
      // An attribute can vanish after the names were read, so a failure costs its own line, not
      // the listing.
      if (size < 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, "pal", "getxattr");
        continue;
      }
      // With the prefix "user.", a 5-byte "user.tag" gives the fields tag, X and 5; a P line keeps
      // the full name.
      str_escape_tab_append(user ? name.substr(kUserPrefix.size()) : name, &info);
      info += user ? "\tX\t" : "\tP\t";
      info += std::to_string(static_cast<long long>(size));
      info += '\n';
    }
  }
  if (what & OS_XATTR_LIST_ACL) info += os_acl_list_lines(path);
  return info;
}

int os_xattr_remove(const char* path, const char* name) {
  return lremovexattr(path, os_xattr_sys_name(name ? name : "").c_str());
}

int os_xattr_remove_kind(const char* path, const std::string& kind, const char* name) {
  const std::string sys = os_xattr_sys_name_of(kind, name ? name : "");
  // An empty result means no kernel name for this kind, so nothing is removed.
  if (sys.empty()) {
    errno = ENOTSUP;
    return -1;
  }
  return lremovexattr(path, sys.c_str());
}
