// The served tree: every path a client names is resolved beneath the root
// directory by the kernel (openat2 with RESOLVE_BENEATH), so that "..",
// absolute symbolic links and links pointing out of the tree can reach
// nothing outside it.
//
// A client path "/a/b" names ROOT/a/b; leading "/" are dropped and the rest
// is handed to the kernel unchanged, never checked by string alone.
// Results are 0 or a negative verr code; a path that would leave the tree
// gives VERR_ACCESS_DENIED. The root descriptor is fixed after open; any
// thread may call.
#pragma once
#include <string>
#include <string_view>

#include "libpal/os/beneath.h"
#include "libpal/os/listdir.h"
#include "libpal/os/statfs.h"

class srv_root {
 public:
  // Opens `dir` as the root. 0, or a negative verr code with errno set.
  int open(const std::string& dir);
  const std::string& path() const { return path_; }

  // Metadata of `client_path` without following a final symbolic link;
  // with OS_LS_XATTR in `flags` its attribute list too.
  int lstat(std::string_view client_path, os_dirent* out, uint32_t flags = 0) const;
  // Metadata of what `client_path` leads to (links followed while beneath).
  int stat(std::string_view client_path, os_dirent* out) const;
  // File system of `client_path`, or of its nearest existing ancestor
  // beneath the root when it does not exist (a destination yet to be made).
  int statfs(std::string_view client_path, os_statfs_rec* out) const;

  // The directory holding the last component of `client_path`, opened
  // beneath the root (O_PATH), with that component in `*leaf` (see
  // os_open_parent_beneath; `make_dirs` creates missing directories on the
  // way). An empty os_fd with the verr code in `*rc` on failure.
  os_fd open_parent(std::string_view client_path, std::string* leaf, bool make_dirs, int* rc) const;
  // The root's own descriptor (O_PATH), for resolutions relative to it.
  int fd() const { return fd_.get(); }

  // The relative form of a client path (leading "/" dropped).
  static std::string_view relative(std::string_view client_path);
  // The verr code of a failed resolution of `client_path` (from errno);
  // leaving the tree is logged and gives VERR_ACCESS_DENIED.
  static int resolve_error(std::string_view client_path);

 private:
  os_fd fd_;
  std::string path_;
};
