// Applying metadata and creating entries from an attribute record.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/err/verr.h"
#include "libpal/os/entry.h"
#include "libpal/os/path.h"
#include "libpal/vfile/os_xattr.h"

namespace {

constexpr uint32_t kSetIdBits = 0xC00;
constexpr uint32_t kPermBits = 07777;

uint32_t effective_mode(const os_stat_attr& rec) {
  return ((rec.type & OS_TYPE_F_NOMODE) ? rec.attrib : rec.mode) & kPermBits;
}

// chmod without following a final link. A link has no permission bits of
// its own on Linux, so a link is left as it is.
int chmod_nofollow(const char* path, uint32_t mode) {
  if (fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOTSUP) return -1;
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return 0;
  return chmod(path, mode);
}

// Sets the times of an open file: the access time only when `atime_switch`
// is not 0, the modification time only when its seconds are not 0. When the
// nanosecond call fails, both are set as given with microsecond precision.
bool set_fd_times(int fd, int64_t atime, int64_t mtime, int64_t atime_switch) {
  struct timespec ts[2];
  ts[0].tv_sec = atime;
  ts[0].tv_nsec = atime_switch == 0 ? UTIME_OMIT : 0;
  ts[1].tv_sec = mtime;
  ts[1].tv_nsec = mtime == 0 ? UTIME_OMIT : 0;
  if (futimens(fd, ts) == 0) return true;
  struct timeval tv[2] = {{atime, 0}, {mtime, 0}};
  return futimes(fd, tv) == 0;
}

int open_for_create(const char* path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC;
  int fd = open(path, kFlags, 0644);
  if (fd < 0 && errno != EPERM && errno != EACCES) {
    os_mkdir_parent(path);
    fd = open(path, kFlags, 0644);
  }
  return fd;
}

// A regular file (or another non-directory) with the record's metadata. The
// owner is set before the mode: changing the owner clears the set-ID bits.
int create_file(const char* path, const os_stat_attr& rec) {
  int fd = open_for_create(path);
  if (fd < 0) return -1;
  int first_errno = 0;
  if (fchown(fd, rec.uid, rec.gid) != 0) first_errno = errno;
  (void)fchmod(fd, effective_mode(rec));  // its outcome does not count
  if (!set_fd_times(fd, rec.atime, rec.mtime, rec.ctime) && first_errno == 0) first_errno = errno;
  close(fd);
  if (first_errno != 0) {
    errno = first_errno;
    return -1;
  }
  return 0;
}

int create_link(const char* path, const os_stat_attr& rec) {
  if (rmdir(path) != 0) unlink(path);
  if (rec.type & OS_TYPE_F_JUNCTION) {
    LOG2(LOG2_ERR, "pal", "os_create_junction [%s]->[%s] error: not supported", path, rec.link.c_str());
    os_set_errno_verr(VERR_NOT_SUPPORTED);
    return -1;
  }
  if (symlink(rec.link.c_str(), path) != 0) return -1;
  return os_set_file_lstat(path, rec);
}

}  // namespace

int os_link(const char* existing, const char* new_path) { return link(existing, new_path); }

int os_lutime(const char* path, const std::array<os_time, 2>& times) {
  struct timespec ts[2] = {{times[0].sec, times[0].nsec}, {times[1].sec, times[1].nsec}};
  return utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW);
}

int os_set_file_lstat(const char* path, const os_stat_attr& rec) {
  uint32_t mode = effective_mode(rec);
  int first_errno = 0;
  if (lchown(path, rec.uid, rec.gid) != 0) {
    first_errno = errno;
    LOG2(LOG2_DBG | LOG2_F_ERRNO, "pal", "lchown [%s] uid=%u gid=%u err: ", path, rec.uid, rec.gid);
    mode &= ~kSetIdBits;
  }
  if (chmod_nofollow(path, mode) != 0) {
    if (first_errno == 0) first_errno = errno;
    LOG2(LOG2_DBG | LOG2_F_ERRNO, "pal", "lchmod [%s] mode=0%o err: ", path, mode);
  }
  if (os_lutime(path, {os_time{rec.atime, 0}, os_time{rec.mtime, 0}}) != 0) {
    LOG2(LOG2_DBG | LOG2_F_ERRNO, "pal", "lutime [%s] err: ", path);
    return -1;
  }
  if (first_errno != 0) {
    errno = first_errno;
    return -1;
  }
  return 0;
}

int os_create_file_or_dir(const char* path, const os_stat_attr& rec) {
  if ((rec.type & OS_TYPE_MASK) == OS_TYPE_DIR) {
    if (os_mkdir_p(path) != 0) return -1;
    return os_set_file_lstat(path, rec);
  }
  if (rec.type & OS_TYPE_F_LINK) return create_link(path, rec);
  return create_file(path, rec);
}

int os_create_entry(const char* path, const os_stat_attr& rec) {
  std::vector<std::string_view> parts = os_pathzz_split(path);
  if (parts.empty()) {
    os_set_errno_verr(VERR_INVALID_PARAMETER);
    return -1;
  }
  std::string file(parts[0]);
  if (parts.size() == 1) return os_create_file_or_dir(file.c_str(), rec);
  if (parts[1] == "X") {
    std::string name = parts.size() > 2 ? std::string(parts[2]) : std::string();
    return os_xattr_set(file.c_str(), name.c_str(), "", 0);
  }
  os_set_errno_verr(parts[1] == "S" ? VERR_NOT_SUPPORTED : VERR_INVALID_PARAMETER);
  return -1;
}
