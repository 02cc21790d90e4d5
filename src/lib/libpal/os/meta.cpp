// Applying metadata (the one place that does) and creating entries from an
// attribute record.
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
#include "libpal/os/node.h"
#include "libpal/os/path.h"
#include "libpal/vfile/os_acl.h"
#include "libpal/vfile/os_xattr.h"

namespace {

// Puts owner, mode and times from a record onto an entry, and creates entries of the kind a record
// describes. Files, directories, links and special nodes are made first and then passed to
// os_meta_apply, which works through the descriptor for a file just opened and by name for the
// rest. Changes made by name do not follow a final link. Results are 0, or -1 with the cause in
// errno, so errno is saved around calls that could overwrite it.
constexpr uint32_t kSetIdBits = 06000;
constexpr uint32_t kPermBits = 07777;
// Without O_NONBLOCK, opening a FIFO that has no writer would hang; O_NOCTTY keeps a terminal from
// becoming the controlling one.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// chmod of the entry without following it. Where the system cannot change a
// mode without following, the entry is looked at: a link is left as it is,
// anything else is opened with O_NOFOLLOW and changed through its
// descriptor.
int chmod_nofollow(int dir_fd, const char* name, uint32_t mode) {
  if (fchmodat(dir_fd, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOTSUP) return -1;
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return 0;
  // If a link takes the name after the check above, O_NOFOLLOW makes this open fail instead of
  // reaching the link's target.
  const int fd = openat(dir_fd, name, O_RDONLY | kOpenFlags);
  if (fd < 0) return -1;
  const int ret = fchmod(fd, mode);
  const int saved = errno;
  close(fd);
  errno = saved;
  return ret;
}

// Access and modification time; under OS_META_NEW a time of 0 is left out
// (the access time when rec.ctime is 0). An open file whose nanosecond call
// fails gets both with microsecond precision.
int set_times(const os_meta_at& at, const os_stat_attr& rec, bool is_new) {
  struct timespec ts[2] = {{rec.atime, 0}, {rec.mtime, 0}};
  if (is_new) {
    if (rec.ctime == 0) ts[0].tv_nsec = UTIME_OMIT;
    if (rec.mtime == 0) ts[1].tv_nsec = UTIME_OMIT;
  }
  if (at.name != nullptr) return utimensat(at.dir_fd, at.name, ts, AT_SYMLINK_NOFOLLOW);
  if (futimens(at.fd, ts) == 0) return 0;
  struct timeval tv[2] = {{rec.atime, 0}, {rec.mtime, 0}};
  return futimes(at.fd, tv);
}

// Opens the regular file `path` for a new content, made when missing. What
// stands at the name and is neither a regular file nor a directory is
// replaced, never opened: a link's target is not the entry to write (a
// dangling one would be made, an existing file outside truncated), and a
// FIFO or device would be written instead of made. The open itself never
// follows a link either.
int open_for_create(const char* path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
  os_clear_non_file(path);
  int fd = open(path, kFlags, 0644);
  if (fd < 0 && errno != EPERM && errno != EACCES) {
    os_mkdir_parent(path);
    fd = open(path, kFlags, 0644);
  }
  return fd;
}

// A regular file (or another non-directory) with the record's metadata.
int create_file(const char* path, const os_stat_attr& rec) {
  int fd = open_for_create(path);
  if (fd < 0) return -1;
  const int ret = os_meta_apply(os_meta_at{.fd = fd}, rec, OS_META_ALL | OS_META_NEW, path);
  const int saved = errno;
  close(fd);
  errno = saved;
  return ret;
}

int create_link(const char* path, const os_stat_attr& rec) {
  // rmdir clears an empty directory and unlink a non-directory. A directory with content survives
  // both, and symlink then fails with EEXIST.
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

int os_clear_non_file_at(int dir_fd, const char* name) {
  struct stat sb {};
  if (fstatat(dir_fd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode)) return 0;
  return unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT ? 0 : -1;
}

int os_clear_non_file(const char* path) { return os_clear_non_file_at(AT_FDCWD, path); }

int os_lutime(const char* path, const std::array<os_time, 2>& times) {
  struct timespec ts[2] = {{times[0].sec, times[0].nsec}, {times[1].sec, times[1].nsec}};
  return utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW);
}

uint32_t os_perm_strip_setid(uint32_t perm, bool is_dir) {
  return perm & ~(kSetIdBits | (is_dir ? 0u : static_cast<uint32_t>(S_ISVTX)));
}

void os_meta_strip_setid(os_stat_attr* rec) {
  const bool is_dir = (rec->type & OS_TYPE_MASK) == OS_TYPE_DIR;
  rec->mode = os_perm_strip_setid(rec->mode, is_dir);
  rec->attrib = os_perm_strip_setid(rec->attrib, is_dir);
}

// The mask drops the file type bits: 0100644 gives 0644.
uint32_t os_meta_perm(const os_stat_attr& rec) {
  return ((rec.type & OS_TYPE_F_NOMODE) ? rec.attrib : rec.mode) & kPermBits;
}

int os_meta_apply(const os_meta_at& at, const os_stat_attr& rec, uint32_t what, const char* log_path) {
  const bool by_name = at.name != nullptr;
  const char* shown = log_path != nullptr ? log_path : (by_name ? at.name : "");
  uint32_t mode = os_meta_perm(rec);
  // A failed step does not stop the later ones. If the owner change fails with EPERM and the times
  // succeed, the result is still -1 with EPERM.
  int first_errno = 0;
  // The owner must come before the mode, because a chown can clear the set-id bits that the mode
  // step puts in place.
  if ((what & OS_META_OWNER) != 0) {
    const int r = by_name ? fchownat(at.dir_fd, at.name, rec.uid, rec.gid, AT_SYMLINK_NOFOLLOW)
                          : fchown(at.fd, rec.uid, rec.gid);
    if (r != 0) {
      first_errno = errno;
      LOG2(LOG2_DBG | LOG2_F_ERRNO, "pal", "lchown [%s] uid=%u gid=%u err: ", shown, rec.uid, rec.gid);
      // With the wrong owner, set-id bits would lend out the wrong identity, so 04755 is applied
      // as 0755.
      mode &= ~kSetIdBits;
    }
  }
  if ((what & OS_META_MODE) != 0) {
    const int r = by_name ? chmod_nofollow(at.dir_fd, at.name, mode) : fchmod(at.fd, mode);
    if (r != 0) {
      // On a new entry a mode failure is only logged and does not fail the call.
      if (first_errno == 0 && (what & OS_META_NEW) == 0) first_errno = errno;
      LOG2(LOG2_DBG | LOG2_F_ERRNO, "pal", "lchmod [%s] mode=0%o err: ", shown, mode);
    }
  }
  if ((what & OS_META_TIMES) != 0 && set_times(at, rec, (what & OS_META_NEW) != 0) != 0) {
    if (first_errno == 0) first_errno = errno;
    LOG2(LOG2_DBG | LOG2_F_ERRNO, "pal", "lutime [%s] err: ", shown);
  }
  if (first_errno != 0) {
    errno = first_errno;
    return -1;
  }
  return 0;
}

int os_set_file_lstat(const char* path, const os_stat_attr& rec) {
  return os_meta_apply(os_meta_at{.name = path}, rec, OS_META_ALL, path);
}

int os_create_file_or_dir(const char* path, const os_stat_attr& rec) {
  if ((rec.type & OS_TYPE_MASK) == OS_TYPE_DIR) {
    if (os_mkdir_p(path) != 0) return -1;
    return os_set_file_lstat(path, rec);
  }
  if (rec.type & OS_TYPE_F_LINK) return create_link(path, rec);
  if ((rec.type & OS_TYPE_MASK) == OS_TYPE_OTHER && os_is_special_mode(rec.mode)) {
    if (os_mknode_replace_at(AT_FDCWD, path, rec.mode) != 0) return -1;
    // The umask may have trimmed the mode at creation; this sets the record's own bits.
    return os_set_file_lstat(path, rec);
  }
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
  const std::string name = parts.size() > 2 ? std::string(parts[2]) : std::string();
  if (parts[1] == "X" || parts[1] == "P") {
    const std::string sys = os_xattr_sys_name_of(parts[1], name);
    if (sys.empty()) {
      os_set_errno_verr(VERR_INVALID_PARAMETER);
      return -1;
    }
    return os_xattr_set_sys(file.c_str(), sys, "", 0);
  }
  // An ACL is whole in its name.
  if (parts[1] == "A") return os_acl_set(file.c_str(), name);
  os_set_errno_verr(parts[1] == "S" ? VERR_NOT_SUPPORTED : VERR_INVALID_PARAMETER);
  return -1;
}
