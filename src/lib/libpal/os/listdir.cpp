// Directory streams and single-path records.
#include "libpal/os/listdir.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/os/beneath.h"
#include "libpal/os/path.h"
#include "libpal/os/xattr.h"

namespace {

bool is_dot_name(const std::string& name) { return name == "." || name == ".."; }

bool is_sep(char c) { return c == '/'; }

// Entry type of a POSIX mode; an unknown mode is logged and taken as a file.
int32_t type_of_mode(mode_t mode, const char* dir, const char* item, const char* func) {
  if (S_ISDIR(mode)) return OS_TYPE_DIR;
  if (S_ISREG(mode) || S_ISLNK(mode)) return OS_TYPE_FILE;
  if (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode)) return OS_TYPE_OTHER;
  log2_print(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, func, "dir=[%s] item=[%s] unrecognized mode 0x%x",
             dir, item, static_cast<unsigned>(mode));
  return OS_TYPE_FILE;
}

// Copies the system's answer into the record (type, link, name untouched).
void fill_from_stat(const struct stat& st, os_dirent* e) {
  e->mode = st.st_mode;
  e->uid = st.st_uid;
  e->gid = st.st_gid;
  e->size = st.st_size;
  e->atime = {st.st_atim.tv_sec, st.st_atim.tv_nsec};
  e->mtime = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  e->ctime = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  e->nlink = static_cast<int64_t>(st.st_nlink);
  e->dev = static_cast<int64_t>(st.st_dev);
  e->rdev = static_cast<int64_t>(st.st_rdev);
  e->ino = static_cast<int64_t>(st.st_ino);
  e->blksize = st.st_blksize;
  e->blocks = st.st_blocks;
}

// Only a regular file can be sparse: a link or a device reports a size that
// no allocated blocks stand for.
void mark_sparse(const struct stat& st, os_dirent* e) {
  if (S_ISREG(st.st_mode) && st.st_blocks * 512 < st.st_size) e->type |= OS_TYPE_F_SPARSE;
}

// The canonical absolute form of `path`, or `path` itself when the system
// cannot give one.
std::string canonical_or_self(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

// Target of the link `name` in the directory open at `fd` (AT_FDCWD: `name`
// is a path), absolute when asked (joined to `link_dir`). Empty when the
// link cannot be read.
std::string read_link(int fd, const std::string& name, const std::string& link_dir, bool absolute) {
  char buf[PATH_MAX];
  ssize_t n = readlinkat(fd, name.c_str(), buf, sizeof buf - 1);
  if (n < 0) return {};
  std::string target(buf, static_cast<size_t>(n));
  if (absolute && !target.empty() && target[0] != '/') target = os_path_join(link_dir, target);
  if (target.size() > OS_PATH_MAX) target.resize(OS_PATH_MAX);
  return target;
}

// Adds OS_TYPE_F_SUBDIR when the directory `path` holds a subdirectory; a
// failure is logged under the caller's name and leaves the bit clear.
void mark_subdir(const std::string& path, const char* func, os_dirent* e) {
  int saved = errno;
  int r = os_dir_is_has_subdir(path.c_str());
  if (r == 1) {
    e->type |= OS_TYPE_F_SUBDIR;
  } else if (r < 0) {
    log2_print(nullptr, LOG2_VERB | LOG2_F_ERRNO, "pal", __FILE__, __LINE__, func, "os_dir_is_has_subdir [%s] err: ",
               path.c_str());
  }
  errno = saved;
}

// Fills the current record of `dir` for the entry `name`. The entry is
// examined relative to the open directory, so that a full path longer than
// the system accepts still gives its record.
void fill_entry(os_dir* dir, const char* name) {
  os_dirent& e = dir->ent;
  e = os_dirent{};
  e.name.assign(name, std::min(strlen(name), OS_NAME_MAX));
  int fd = dirfd(dir->handle);
  struct stat st;
  if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  e.type = type_of_mode(st.st_mode, dir->path.c_str(), name, "os_readdir");
  if (S_ISLNK(st.st_mode)) {
    e.link = read_link(fd, name, dir->path, (dir->flags & OS_LS_ABS_LINK) != 0);
    struct stat target;
    if ((dir->flags & OS_LS_BENEATH) == 0 && fstatat(fd, name, &target, 0) == 0) {
      e.type = type_of_mode(target.st_mode, dir->path.c_str(), name, "os_readdir");
    }
    e.type |= OS_TYPE_F_LINK;
  }
  if (const uint32_t what = os_xattr_list_of_ls(dir->flags); what != 0) {
    e.xattr = os_get_file_xattr_info(os_path_join(dir->reach.empty() ? dir->path : dir->reach, e.name).c_str(), what);
  }
  if ((e.type & OS_TYPE_MASK) == OS_TYPE_DIR) {
    if ((dir->flags & OS_LS_MOUNT) && static_cast<int64_t>(st.st_dev) != dir->dev) {
      e.type |= OS_TYPE_F_LINK;
      e.link.assign(1, '.');  // (a literal assignment trips a false -Wrestrict in g++ 12)
    }
    // "." and ".." are skipped by every caller; probing them would list the
    // parent once per directory.
    if ((dir->flags & OS_LS_SUBDIR) && (dir->flags & OS_LS_BENEATH) == 0 && !is_dot_name(e.name)) {
      mark_subdir(os_path_join(dir->path, e.name), "os_readdir", &e);
    }
  } else {
    mark_sparse(st, &e);
  }
  fill_from_stat(st, &e);
}

// Whether fill_entry would give `d` the type of a directory, looking the
// entry up only when its reported type does not tell.
bool lists_as_dir(const os_dir* dir, const struct dirent* d) {
  const int fd = dirfd(dir->handle);
  const bool follow_links = (dir->flags & OS_LS_BENEATH) == 0;
  struct stat st;
  switch (d->d_type) {
    case DT_DIR:
      return true;
    case DT_LNK:
      return follow_links && fstatat(fd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    case DT_UNKNOWN:
      if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (S_ISLNK(st.st_mode)) return follow_links && fstatat(fd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      return S_ISDIR(st.st_mode);
    default:
      return false;
  }
}

// The next entry of the stream that matches its pattern, or null at the
// end (errno 0 after a clean end).
struct dirent* next_matching(os_dir* dir) {
  for (;;) {
    errno = 0;
    struct dirent* d = readdir(dir->handle);
    if (d == nullptr) return nullptr;
    ++dir->count;
    if (dir->pattern.empty() || fnmatch(dir->pattern.c_str(), d->d_name, 0) == 0) return d;
  }
}

}  // namespace

os_dir::~os_dir() {
  if (handle != nullptr) closedir(handle);
}

os_dir_ptr os_opendir(const char* path, const char* pattern, uint32_t flags) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto dir = std::make_unique<os_dir>();
  std::string given(path, std::min(strlen(path), OS_PATH_MAX));
  dir->path = (flags & OS_LS_AS_GIVEN) != 0 ? given : canonical_or_self(given);
  dir->handle = opendir(dir->path.c_str());
  if (dir->handle == nullptr) return nullptr;
  struct stat st;
  if (fstat(dirfd(dir->handle), &st) != 0) return nullptr;
  dir->dev = static_cast<int64_t>(st.st_dev);
  if (pattern != nullptr) dir->pattern = pattern;
  dir->flags = flags;
  return dir;
}

os_dir_ptr os_opendir_beneath(int base_fd, const char* path, uint32_t flags) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  std::string_view rel(path);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  os_fd fd = os_open_beneath(base_fd, rel, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (errno == EXDEV || errno == ELOOP) errno = EACCES;
    return nullptr;
  }
  auto dir = std::make_unique<os_dir>();
  dir->path.assign(path, std::min(strlen(path), OS_PATH_MAX));
  // Entries are named through the open descriptor, never through `path`,
  // which means something else outside the base directory.
  dir->reach = "/proc/self/fd/" + std::to_string(fd.get());
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return nullptr;
  dir->handle = fdopendir(fd.get());
  if (dir->handle == nullptr) return nullptr;
  fd.release();
  dir->dev = static_cast<int64_t>(st.st_dev);
  dir->flags = flags | OS_LS_BENEATH;
  return dir;
}

os_dirent* os_readdir(os_dir* dir) {
  if (dir == nullptr || dir->handle == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  struct dirent* d = next_matching(dir);
  if (d == nullptr) return nullptr;
  fill_entry(dir, d->d_name);
  return &dir->ent;
}

const char* os_readdir_name(os_dir* dir, bool* is_dir) {
  if (dir == nullptr || dir->handle == nullptr || is_dir == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  struct dirent* d = next_matching(dir);
  if (d == nullptr) return nullptr;
  *is_dir = lists_as_dir(dir, d);
  errno = 0;
  return d->d_name;
}

os_dirent* os_readdir_entry(os_dir* dir, const char* name) {
  if (dir == nullptr || dir->handle == nullptr || name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  fill_entry(dir, name);
  return &dir->ent;
}

void os_closedir(os_dir_ptr dir) { dir.reset(); }

int os_ldirent(const char* path, uint32_t flags, os_dirent* out) {
  if (path == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string p(path);
  if (p.size() > 1 && is_sep(p.back())) p.pop_back();
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return -1;
  *out = os_dirent{};
  size_t cut = p.find_last_of("/\\");
  std::string parent = cut == std::string::npos ? "." : (cut == 0 ? "/" : p.substr(0, cut));
  std::string name = (cut == std::string::npos || cut + 1 == p.size()) ? p : p.substr(cut + 1);
  out->name.assign(name, 0, std::min(name.size(), OS_NAME_MAX));
  if (S_ISLNK(st.st_mode)) {
    out->type = OS_TYPE_FILE | OS_TYPE_F_LINK;
    bool absolute = (flags & OS_LS_ABS_LINK) != 0;
    out->link = read_link(AT_FDCWD, p, absolute ? canonical_or_self(parent) : parent, absolute);
  } else if (S_ISDIR(st.st_mode)) {
    out->type = OS_TYPE_DIR;
    if (flags & OS_LS_SUBDIR) mark_subdir(p, "os_ldirent", out);
  } else {
    out->type = OS_TYPE_FILE;
    mark_sparse(st, out);
  }
  if (const uint32_t what = os_xattr_list_of_ls(flags); what != 0) out->xattr = os_get_file_xattr_info(p.c_str(), what);
  fill_from_stat(st, out);
  return 0;
}

int os_ldirent_at(int dirfd, const char* name, os_dirent* out) {
  if (name == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0)) != 0) return -1;
  *out = os_dirent{};
  out->name.assign(name, std::min(strlen(name), OS_NAME_MAX));
  if (S_ISLNK(st.st_mode)) {
    out->type = OS_TYPE_FILE | OS_TYPE_F_LINK;
    out->link = read_link(dirfd, name, std::string(), false);
  } else if (S_ISDIR(st.st_mode)) {
    out->type = OS_TYPE_DIR;
  } else {
    out->type = OS_TYPE_FILE;
    mark_sparse(st, out);
  }
  fill_from_stat(st, out);
  return 0;
}

int os_dir_is_has_subdir(const char* path) {
  os_dir_ptr dir = os_opendir(path, nullptr, 0);
  if (!dir) return -1;
  while (const os_dirent* e = os_readdir(dir.get())) {
    if (is_dot_name(e->name)) continue;
    if ((e->type & OS_TYPE_MASK) == OS_TYPE_DIR) return 1;
  }
  return errno == 0 ? 0 : -1;
}
