// Metadata and extended attributes of names resolved beneath the batch
// directory (see mfile_at.h). Nothing here follows a final symbolic link:
// metadata goes through os_meta_apply relative to the resolved directory or
// on an open descriptor; attributes act on a descriptor opened with
// O_NOFOLLOW.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/vfile/os_acl.h"
#include "libpal/vfile/os_xattr.h"
#include "librdir/mfile_at.h"

namespace {

// Opens the entry for its extended attributes. Attributes of the user
// namespace (and ACLs) exist only on regular files and directories: the kernel
// refuses them elsewhere (ENODATA for a read, EPERM for a change), and so
// does this, without opening such an entry.
os_fd open_for_xattr(const mfile_at& at, bool change) {
  const int refused = change ? EPERM : ENODATA;
  struct stat st;
  if (fstatat(at.dir, at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fd();
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    errno = refused;
    return os_fd();
  }
  os_fd fd(openat(at.dir, at.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno == ELOOP) errno = refused;  // became a link in between
  return fd;
}

}  // namespace

int mfile_at_set_stat(const mfile_at& at, const os_stat_attr& rec, const char* log_path) {
  return os_meta_apply(os_meta_at{.dir_fd = at.dir, .name = at.leaf.c_str()}, rec, OS_META_ALL, log_path);
}

int mfile_at_set_stat_fd(int fd, const os_stat_attr& rec, const char* log_path) {
  return os_meta_apply(os_meta_at{.fd = fd}, rec, OS_META_ALL, log_path);
}

int mfile_at_init_file_stat(int fd, const os_stat_attr& rec) {
  return os_meta_apply(os_meta_at{.fd = fd}, rec, OS_META_ALL | OS_META_NEW);
}

namespace {

// The system name of an attribute of kind `kind`; empty (errno ENOTSUP)
// for a kind or name that addresses none.
std::string sys_name(const std::string& kind, const std::string& name) {
  std::string sys = os_xattr_sys_name_of(kind, name);
  if (sys.empty()) errno = ENOTSUP;
  return sys;
}

}  // namespace

int mfile_at_xattr_get(const mfile_at& at, const std::string& kind, const std::string& name,
                       std::vector<uint8_t>* value) {
  const std::string sys = sys_name(kind, name);
  if (sys.empty()) return -1;
  os_fd fd = open_for_xattr(at, false);
  if (!fd) return -1;
  // The value may change size between the two calls; retry while it grows.
  for (;;) {
    ssize_t n = fgetxattr(fd.get(), sys.c_str(), nullptr, 0);
    if (n < 0) return -1;
    value->resize(static_cast<size_t>(n));
    ssize_t got = fgetxattr(fd.get(), sys.c_str(), value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return -1;
  }
}

int mfile_at_xattr_set(const mfile_at& at, const std::string& kind, const std::string& name, const void* data,
                       size_t len) {
  const std::string sys = sys_name(kind, name);
  if (sys.empty()) return -1;
  os_fd fd = open_for_xattr(at, true);
  if (!fd) return -1;
  return fsetxattr(fd.get(), sys.c_str(), data, len, 0);
}

int mfile_at_xattr_remove(const mfile_at& at, const std::string& kind, const std::string& name) {
  const std::string sys = sys_name(kind, name);
  if (sys.empty()) return -1;
  os_fd fd = open_for_xattr(at, true);
  if (!fd) return -1;
  return fremovexattr(fd.get(), sys.c_str());
}

int mfile_at_acl_set(const mfile_at& at, const std::string& stream) {
  os_fd fd = open_for_xattr(at, true);
  if (!fd) return -1;
  return os_acl_set_fd(fd.get(), stream);
}

int mfile_at_acl_remove(const mfile_at& at, const std::string& stream) {
  os_fd fd = open_for_xattr(at, true);
  if (!fd) return -1;
  return os_acl_remove_fd(fd.get(), stream);
}
