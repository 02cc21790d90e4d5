// Working strictly beneath a directory that is held open: an owning file
// descriptor, resolving the parent of a relative path with the kernel's
// help so that neither ".." nor a symbolic link can lead out of the
// directory, listing an open directory, and removing a tree through file
// descriptors without ever following a symbolic link.
//
// Resolution uses openat2(2) with RESOLVE_BENEATH (Linux 5.6 or later): a
// path that would leave the starting directory fails with EXDEV (or ELOOP
// for a magic link); symbolic links that stay beneath are followed for
// intermediate components. Failures give -1 or an empty os_fd with errno
// set. No shared state: any thread.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An owning file descriptor, closed when the object goes away.
class os_fd {
 public:
  os_fd() = default;
  explicit os_fd(int fd) : fd_(fd) {}
  os_fd(os_fd&& o) noexcept : fd_(o.release()) {}
  os_fd& operator=(os_fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  os_fd(const os_fd&) = delete;
  os_fd& operator=(const os_fd&) = delete;
  ~os_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (keeping errno) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `rel` (relative; "" is the directory itself) beneath the directory
// open at `dirfd` with the open(2) flags `flags` (O_CLOEXEC is added).
// Symbolic links are followed only while they stay beneath `dirfd`, a final
// one too unless `flags` holds O_NOFOLLOW.
os_fd os_open_beneath(int dirfd, std::string_view rel, int flags);

// True when some component of `rel` beneath `dirfd` that exists is not a
// directory of its own (a symbolic link, a file, a device...), so that
// working in `rel` would lead elsewhere; false when every existing
// component is a directory (missing ones are left for the caller to make).
// One resolution by the kernel, whatever the depth. Unexpected failures
// count as leading elsewhere.
bool os_path_leaves_dirs(int dirfd, std::string_view rel);

// Opens the directory that holds the last component of `rel` beneath
// `dirfd` (O_PATH) and stores that component in `*leaf`. Trailing "/" are
// ignored. When `rel` is empty or ends in "." or "..", the whole of `rel`
// is opened and `*leaf` is ".", so that the operation applies to that
// directory itself and a final ".." never climbs out. With `make_dirs`,
// missing directories on the way are created (mode 0755), each beneath.
os_fd os_open_parent_beneath(int dirfd, std::string_view rel, std::string* leaf, bool make_dirs = false);

// The names in the directory open at `dirfd` (without "." and ".."), each
// with whether it is a directory itself (a symbolic link is not). The
// descriptor stays open. False with errno set when it cannot be read.
bool os_dir_names_at(int dirfd, std::vector<std::pair<std::string, bool>>* out);

// Removes `name` of the directory open at `pfd` with everything below it.
// Never follows a symbolic link: links are removed as entries, a `name`
// that is not a directory is removed as an entry, and every directory is
// entered through its parent's descriptor with O_NOFOLLOW, so the removal
// never leaves the tree it started in. Stops with -1 at the first failure.
int os_remove_tree_at(int pfd, const char* name);
