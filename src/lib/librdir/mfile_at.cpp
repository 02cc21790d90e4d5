// Resolution beneath the batch directory and the entry operations on the
// resolved names (see mfile_at.h); metadata and extended attributes are in
// mfile_at_meta.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "liblog/log2.h"
#include "libpal/err/verr.h"
#include "libpal/os/node.h"
#include "librdir/mfile_at.h"

namespace {

constexpr const char* kTag = "rdir";

// A refusal of the beneath resolution (EXDEV: the name leads out of the
// directory; ELOOP: a magic link, a link loop, or a final link where none
// is followed) becomes the access error the batch reports for it.
void refusal_to_eacces() {
  if (errno == EXDEV || errno == ELOOP) errno = EACCES;
}

bool is_dir_at(int dirfd, const char* name) {
  struct stat st;
  return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

int create_file(const mfile_at& at, const os_stat_attr& rec, const char* log_path) {
  if ((rec.type & OS_TYPE_MASK) == OS_TYPE_OTHER && os_is_special_mode(rec.mode)) {
    if (os_mknode_replace_at(at.dir, at.leaf.c_str(), rec.mode) != 0) return -1;
    return mfile_at_set_stat(at, rec, log_path);
  }
  // A file with further names is replaced, not truncated: those names keep
  // their content, as a written file's temporary leaves them.
  struct stat st {};
  if (fstatat(at.dir, at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    unlinkat(at.dir, at.leaf.c_str(), 0);
  }
  os_fd fd = mfile_at_open_write(at);
  if (!fd) return -1;
  return mfile_at_init_file_stat(fd.get(), rec);
}

int create_link(const mfile_at& at, const os_stat_attr& rec, const char* log_path) {
  const int d = at.dir;
  if (unlinkat(d, at.leaf.c_str(), AT_REMOVEDIR) != 0) unlinkat(d, at.leaf.c_str(), 0);
  if (rec.type & OS_TYPE_F_JUNCTION) {
    LOG2(LOG2_ERR, kTag, "os_create_junction [%s]->[%s] error: not supported", log_path, rec.link.c_str());
    os_set_errno_verr(VERR_NOT_SUPPORTED);
    return -1;
  }
  if (symlinkat(rec.link.c_str(), d, at.leaf.c_str()) != 0) return -1;
  return mfile_at_set_stat(at, rec, log_path);
}

}  // namespace

mfile_dir mfile_at_open_dir(int root_fd, const std::string& dir, bool make, int flags) {
  mfile_dir d;
  if (root_fd < 0) {
    if (make && os_mkdir_p(dir.c_str()) != 0) LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "mkdirs %s error: ", dir.c_str());
    d.fd = os_fd(open(dir.c_str(), flags | O_DIRECTORY | O_CLOEXEC));
    if (!d.fd) d.err = errno;
    return d;
  }
  std::string_view rel(dir);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (make) {
    std::string leaf;
    os_fd parent = os_open_parent_beneath(root_fd, rel, &leaf, true);
    if (!parent || (leaf != "." && mkdirat(parent.get(), leaf.c_str(), 0755) != 0 && errno != EEXIST)) {
      refusal_to_eacces();
      LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "mkdirs %s error: ", dir.c_str());
    }
  }
  d.fd = os_open_beneath(root_fd, rel, flags | O_DIRECTORY);
  if (!d.fd) {
    refusal_to_eacces();
    d.err = errno;
  }
  return d;
}

int mfile_at_resolve(const mfile_dir& d, const std::string& rel, bool make_dirs, mfile_at* out) {
  if (!d.fd) {
    errno = d.err;
    return -1;
  }
  out->base = d.fd.get();
  out->rel = rel;
  // A plain name lives in the batch directory itself: nothing to open (the
  // common case, once per file of a batch).
  if (!rel.empty() && rel.find('/') == std::string::npos && rel != "." && rel != "..") {
    out->dir = out->base;
    out->leaf = rel;
    return 0;
  }
  out->owned = os_open_parent_beneath(d.fd.get(), rel, &out->leaf, make_dirs);
  if (!out->owned) {
    refusal_to_eacces();
    return -1;
  }
  out->dir = out->owned.get();
  return 0;
}

os_fd mfile_at_open_read(const mfile_at& at) {
  os_fd fd(openat(at.dir, at.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) refusal_to_eacces();
  return fd;
}

os_fd mfile_at_open_write(const mfile_at& at) {
  const int d = at.dir;
  const char* leaf = at.leaf.c_str();
  struct stat st;
  if (fstatat(d, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
      unlinkat(d, leaf, 0) != 0)
    return os_fd();
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  os_fd fd(openat(d, leaf, kFlags, 0644));
  if (!fd) {
    refusal_to_eacces();
    return fd;
  }
  // Something other than a regular file put there since the check above is
  // never written to.
  if (fstat(fd.get(), &st) != 0) return os_fd();
  if (!S_ISREG(st.st_mode)) {
    errno = EACCES;
    return os_fd();
  }
  return fd;
}

int mfile_at_create(const mfile_at& at, const std::string& type, const std::string& stream,
                    const os_stat_attr& rec, const char* log_path) {
  if (type == "X" || type == "P") return mfile_at_xattr_set(at, type, stream, "", 0);
  if (type == "A") return mfile_at_acl_set(at, stream);
  if (!type.empty()) {
    os_set_errno_verr(type == "S" ? VERR_NOT_SUPPORTED : VERR_INVALID_PARAMETER);
    return -1;
  }
  if ((rec.type & OS_TYPE_MASK) == OS_TYPE_DIR) {
    if (mfile_at_mkdir(at, 0755, OS_ID_NONE, OS_ID_NONE) != 0) return -1;
    return mfile_at_set_stat(at, rec, log_path);
  }
  if (rec.type & OS_TYPE_F_LINK) return create_link(at, rec, log_path);
  return create_file(at, rec, log_path);
}

int mfile_at_remove_plain(int dirfd, const char* name) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return unlinkat(dirfd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

int mfile_at_remove(const mfile_at& at, const std::string& type, const std::string& stream) {
  if (type.empty()) return mfile_at_remove_plain(at.dir, at.leaf.c_str());
  if (type == "A") return mfile_at_acl_remove(at, stream);
  if (type != "X" && type != "P") {
    os_set_errno_verr(VERR_NOT_SUPPORTED);
    return -1;
  }
  return mfile_at_xattr_remove(at, type, stream);
}

int mfile_at_remove_tree(const mfile_at& at) { return os_remove_tree_at(at.dir, at.leaf.c_str()); }

int mfile_at_mkdir(const mfile_at& at, uint32_t mode, uint32_t uid, uint32_t gid) {
  const int d = at.dir;
  const char* leaf = at.leaf.c_str();
  struct stat st;
  if (fstatat(d, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    // A link counts when it leads to a directory without leaving the batch
    // directory; nothing is made or changed through it.
    if (S_ISLNK(st.st_mode) && os_open_beneath(at.base, at.rel, O_PATH | O_DIRECTORY)) return 0;
    errno = EACCES;
    return -1;
  }
  if (mkdirat(d, leaf, mode) != 0) {
    // Another thread may have made it in between.
    if (errno == EEXIST && is_dir_at(d, leaf)) return 0;
    return -1;
  }
  if (uid != OS_ID_NONE && gid != OS_ID_NONE && fchownat(d, leaf, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return 0;
}

int mfile_at_link(const mfile_at& target, const mfile_at& link) {
  // No AT_SYMLINK_FOLLOW: a final link at the target is linked as itself.
  return linkat(target.dir, target.leaf.c_str(), link.dir, link.leaf.c_str(), 0);
}
