// Resolution beneath an open directory, fd-based listing and tree removal
// (see beneath.h).
#include "libpal/os/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// openat2 gives EAGAIN when a rename elsewhere raced with a ".." lookup;
// the lookup is simply tried again a few times.
constexpr int kAgainTries = 8;

bool is_dot_name(std::string_view s) { return s == "." || s == ".."; }

}  // namespace

void os_fd::reset(int fd) {
  if (fd_ >= 0) {
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

os_fd os_open_beneath(int dirfd, std::string_view rel, int flags) {
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int i = 0; i < kAgainTries; ++i) {
    long fd = syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return os_fd(static_cast<int>(fd));
    if (errno != EAGAIN) break;
  }
  return os_fd();
}

bool os_path_leaves_dirs(int dirfd, std::string_view rel) {
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (int i = 0; i < kAgainTries; ++i) {
    long fd = syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return false;
    }
    // The walk goes left to right: a missing component means every one
    // before it was a directory.
    if (errno == ENOENT) return false;
    if (errno != EAGAIN) break;
  }
  return true;
}

os_fd os_open_parent_beneath(int dirfd, std::string_view rel, std::string* leaf, bool make_dirs) {
  if (!rel.empty() && rel.front() == '/') {
    errno = EXDEV;  // what the kernel says of an absolute path beneath a directory
    return os_fd();
  }
  while (rel.size() > 1 && rel.back() == '/') rel.remove_suffix(1);
  size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (last.empty() || is_dot_name(last)) {
    // The path names a directory itself; ".." stays a step of the beneath
    // resolution instead of an operand that could reach above `dirfd`.
    parent = rel;
    last = ".";
  }
  leaf->assign(last);
  constexpr int kDirFlags = O_PATH | O_DIRECTORY;
  os_fd fd = os_open_beneath(dirfd, parent, kDirFlags);
  if (fd || !make_dirs || errno != ENOENT) return fd;
  // Make the missing directories one component at a time, each in the
  // directory the previous step resolved beneath `dirfd`.
  os_fd cur = os_open_beneath(dirfd, "", kDirFlags);
  size_t pos = 0;
  while (cur && pos < parent.size()) {
    size_t end = parent.find('/', pos);
    if (end == std::string_view::npos) end = parent.size();
    std::string part(parent.substr(pos, end - pos));
    std::string_view prefix = parent.substr(0, end);
    pos = end + 1;
    if (part.empty()) continue;
    os_fd next = os_open_beneath(dirfd, prefix, kDirFlags);
    if (!next && errno == ENOENT) {
      if (mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return os_fd();
      next = os_open_beneath(dirfd, prefix, kDirFlags);
    }
    cur = std::move(next);
  }
  return cur;
}

bool os_dir_names_at(int dirfd, std::vector<std::pair<std::string, bool>>* out) {
  // A descriptor of its own for the stream: `dirfd` may be an O_PATH one
  // and stays with the caller.
  int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    os_fd drop(fd);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    if (is_dot_name(e->d_name)) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = false;
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    out->emplace_back(e->d_name, is_dir);
  }
  int saved = errno;
  closedir(d);
  errno = saved;
  return ok;
}

int os_remove_tree_at(int pfd, const char* name) {
  struct stat st;
  if (fstatat(pfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return unlinkat(pfd, name, 0);
  // One frame per directory on the way down: its descriptor, the name it
  // has in its parent and the subdirectories still to empty.
  struct frame {
    os_fd fd;
    std::string name;
    std::vector<std::string> subdirs;
  };
  std::vector<frame> stack;
  // Enters `sub` of the directory open at `parent`: removes its
  // non-directories and pushes its frame.
  auto enter = [&stack](int parent, std::string sub) {
    os_fd fd(openat(parent, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    std::vector<std::pair<std::string, bool>> names;
    if (!os_dir_names_at(fd.get(), &names)) return false;
    frame f{std::move(fd), std::move(sub), {}};
    for (auto& [n, is_dir] : names) {
      if (is_dir) {
        f.subdirs.push_back(std::move(n));
      } else if (unlinkat(f.fd.get(), n.c_str(), 0) != 0) {
        return false;
      }
    }
    stack.push_back(std::move(f));
    return true;
  };
  if (!enter(pfd, name)) return -1;
  while (!stack.empty()) {
    frame& top = stack.back();
    if (!top.subdirs.empty()) {
      std::string sub = std::move(top.subdirs.back());
      top.subdirs.pop_back();
      if (!enter(top.fd.get(), std::move(sub))) return -1;
      continue;
    }
    std::string done = std::move(top.name);
    stack.pop_back();
    int parent = stack.empty() ? pfd : stack.back().fd.get();
    if (unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0) return -1;
  }
  return 0;
}
