// Metadata and extended attributes of names resolved beneath the batch
// directory (see mfile_at.h). Nothing here follows a final symbolic link:
// calls take AT_SYMLINK_NOFOLLOW relative to the resolved directory, or act
// on a descriptor opened with O_NOFOLLOW.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "liblog/log2.h"
#include "libpal/vfile/os_xattr.h"
#include "librdir/mfile_at.h"

namespace {

constexpr const char* kTag = "rdir";
constexpr uint32_t kSetIdBits = 0xC00;
constexpr uint32_t kPermBits = 07777;

uint32_t record_mode(const os_stat_attr& rec) {
  return ((rec.type & OS_TYPE_F_NOMODE) ? rec.attrib : rec.mode) & kPermBits;
}

// chmod of the entry without following it. A link has no permission bits of
// its own on Linux, so a link is left as it is. Where the system cannot
// change a mode without following, the entry is opened with O_NOFOLLOW and
// changed through its descriptor.
int chmod_nofollow(const mfile_at& at, uint32_t mode) {
  const int d = at.dir.get();
  if (fchmodat(d, at.leaf.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOTSUP) return -1;
  struct stat st;
  if (fstatat(d, at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return 0;
  os_fd fd(openat(d, at.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return -1;
  return fchmod(fd.get(), mode);
}

// Opens the entry for its extended attributes. Attributes of the user
// namespace exist only on regular files and directories: the kernel
// refuses them elsewhere (ENODATA for a read, EPERM for a change), and so
// does this, without opening such an entry.
os_fd open_for_xattr(const mfile_at& at, bool change) {
  const int refused = change ? EPERM : ENODATA;
  struct stat st;
  if (fstatat(at.dir.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fd();
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    errno = refused;
    return os_fd();
  }
  os_fd fd(openat(at.dir.get(), at.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno == ELOOP) errno = refused;  // became a link in between
  return fd;
}

}  // namespace

int mfile_at_set_stat(const mfile_at& at, const os_stat_attr& rec, const char* log_path) {
  const int d = at.dir.get();
  const char* leaf = at.leaf.c_str();
  uint32_t mode = record_mode(rec);
  int first_errno = 0;
  if (fchownat(d, leaf, rec.uid, rec.gid, AT_SYMLINK_NOFOLLOW) != 0) {
    first_errno = errno;
    LOG2(LOG2_DBG | LOG2_F_ERRNO, kTag, "lchown [%s] uid=%u gid=%u err: ", log_path, rec.uid, rec.gid);
    mode &= ~kSetIdBits;
  }
  if (chmod_nofollow(at, mode) != 0) {
    if (first_errno == 0) first_errno = errno;
    LOG2(LOG2_DBG | LOG2_F_ERRNO, kTag, "lchmod [%s] mode=0%o err: ", log_path, mode);
  }
  struct timespec ts[2] = {{rec.atime, 0}, {rec.mtime, 0}};
  if (utimensat(d, leaf, ts, AT_SYMLINK_NOFOLLOW) != 0) {
    LOG2(LOG2_DBG | LOG2_F_ERRNO, kTag, "lutime [%s] err: ", log_path);
    return -1;
  }
  if (first_errno != 0) {
    errno = first_errno;
    return -1;
  }
  return 0;
}

int mfile_at_set_stat_fd(int fd, const os_stat_attr& rec, const char* log_path) {
  uint32_t mode = record_mode(rec);
  int first_errno = 0;
  if (fchown(fd, rec.uid, rec.gid) != 0) {
    first_errno = errno;
    LOG2(LOG2_DBG | LOG2_F_ERRNO, kTag, "lchown [%s] uid=%u gid=%u err: ", log_path, rec.uid, rec.gid);
    mode &= ~kSetIdBits;
  }
  if (fchmod(fd, mode) != 0) {
    if (first_errno == 0) first_errno = errno;
    LOG2(LOG2_DBG | LOG2_F_ERRNO, kTag, "lchmod [%s] mode=0%o err: ", log_path, mode);
  }
  struct timespec ts[2] = {{rec.atime, 0}, {rec.mtime, 0}};
  if (futimens(fd, ts) != 0) {
    LOG2(LOG2_DBG | LOG2_F_ERRNO, kTag, "lutime [%s] err: ", log_path);
    return -1;
  }
  if (first_errno != 0) {
    errno = first_errno;
    return -1;
  }
  return 0;
}

int mfile_at_init_file_stat(int fd, const os_stat_attr& rec) {
  int first_errno = 0;
  if (fchown(fd, rec.uid, rec.gid) != 0) first_errno = errno;
  (void)fchmod(fd, record_mode(rec));  // its outcome does not count
  struct timespec ts[2];
  ts[0] = {rec.atime, rec.ctime == 0 ? UTIME_OMIT : 0};
  ts[1] = {rec.mtime, rec.mtime == 0 ? UTIME_OMIT : 0};
  // Where the nanosecond call fails, both times are set as given with
  // microsecond precision.
  struct timeval tv[2] = {{rec.atime, 0}, {rec.mtime, 0}};
  if (futimens(fd, ts) != 0 && futimes(fd, tv) != 0 && first_errno == 0) first_errno = errno;
  if (first_errno != 0) {
    errno = first_errno;
    return -1;
  }
  return 0;
}

int mfile_at_xattr_get(const mfile_at& at, const std::string& name, std::vector<uint8_t>* value) {
  os_fd fd = open_for_xattr(at, false);
  if (!fd) return -1;
  const std::string sys = os_xattr_sys_name(name.c_str());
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

int mfile_at_xattr_set(const mfile_at& at, const std::string& name, const void* data, size_t len) {
  os_fd fd = open_for_xattr(at, true);
  if (!fd) return -1;
  return fsetxattr(fd.get(), os_xattr_sys_name(name.c_str()).c_str(), data, len, 0);
}

int mfile_at_xattr_remove(const mfile_at& at, const std::string& name) {
  os_fd fd = open_for_xattr(at, true);
  if (!fd) return -1;
  return fremovexattr(fd.get(), os_xattr_sys_name(name.c_str()).c_str());
}
