// Resolution of client paths beneath the served root (see srv_root.h).
#include "libqvsrv/srv_root.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "liblog/log2.h"
#include "libpal/err/verr.h"
#include "libpal/os/xattr.h"

namespace {

// Looks up client paths relative to one O_PATH descriptor of the served directory, which open must
// set first. Lookups strip the leading slashes and hand the rest to a beneath-open helper; when
// that fails, resolve_error turns errno into the code returned.
constexpr const char* kTag = "vozo";

}  // namespace

// Reads errno, so it must be called straight after the failed open; the copy is taken before
// logging can change it.
int srv_root::resolve_error(std::string_view client_path) {
  int eno = errno;
  if (eno == EXDEV || eno == ELOOP) {
    LOG2(LOG2_WARN, kTag, "path [%.*s] leads outside the served root: refused\n",
         static_cast<int>(client_path.size()), client_path.data());
    return VERR_ACCESS_DENIED;
  }
  return os_verr_get(eno);
}

// "//a/b" gives "a/b" and "/" gives an empty view, the root itself. The result points into the
// caller's text and must not outlive it.
std::string_view srv_root::relative(std::string_view client_path) {
  while (!client_path.empty() && client_path.front() == '/') client_path.remove_prefix(1);
  return client_path;
}

int srv_root::open(const std::string& dir) {
  fd_ = os_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) return os_verr_get(errno);
  path_ = dir;
  return 0;
}

os_fd srv_root::open_parent(std::string_view client_path, std::string* leaf, bool make_dirs, int* rc) const {
  os_fd parent = os_open_parent_beneath(fd_.get(), relative(client_path), leaf, make_dirs);
  *rc = parent ? 0 : resolve_error(client_path);
  return parent;
}

int srv_root::lstat(std::string_view client_path, os_dirent* out, uint32_t flags) const {
  std::string leaf;
  os_fd parent = os_open_parent_beneath(fd_.get(), relative(client_path), &leaf);
  if (!parent) return resolve_error(client_path);
  if (os_ldirent_at(parent.get(), leaf.c_str(), out) != 0) return os_verr_get(errno);
  if (const uint32_t what = os_xattr_list_of_ls(flags); what != 0) {
    // Through the parent already resolved beneath the root; the leaf is one
    // component (or "."), and a final link is not followed.
    const std::string reach = "/proc/self/fd/" + std::to_string(parent.get()) + "/" + leaf;
    out->xattr = os_get_file_xattr_info(reach.c_str(), what);
  }
  return 0;
}

int srv_root::stat(std::string_view client_path, os_dirent* out) const {
  os_fd fd = os_open_beneath(fd_.get(), relative(client_path), O_PATH);
  if (!fd) return resolve_error(client_path);
  // The empty name asks for the opened object itself.
  if (os_ldirent_at(fd.get(), "", out) != 0) return os_verr_get(errno);
  return 0;
}

int srv_root::statfs(std::string_view client_path, os_statfs_rec* out) const {
  std::string_view rel = relative(client_path);
  os_fd fd;
  // A missing path is answered for its nearest existing ancestor: "a/b/c" is tried as "a/b", "a"
  // and then the empty path. Errors other than ENOENT stop the climb at once.
  for (;;) {
    fd = os_open_beneath(fd_.get(), rel, O_PATH);
    if (fd || errno != ENOENT || rel.empty()) break;
    size_t slash = rel.rfind('/');
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  }
  if (!fd) return resolve_error(client_path);
  if (os_fstatfs(fd.get(), out) != 0) return os_verr_get(errno);
  return 0;
}

