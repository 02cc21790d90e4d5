// File-system helpers of the differential test that work at any depth:
// every path is relative to an open root and resolved one component at a
// time beneath it (no link followed), so trees deeper than the system's
// path limit can be built, read and removed. The snapshot is the test's
// own view of a tree: every entry with its kind, content digest, link
// target, mode, owner, time, user xattrs, allocated size and inode.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace difft {

// An open descriptor, closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// The directory holding `rel` (a path relative to `root`, "/"-separated)
// opened beneath `root`, and the last component in `leaf`. Throws when a
// component cannot be opened.
Fd open_parent(const std::string& root, const std::string& rel, std::string* leaf);
// `rel` itself opened as a directory ("" or "." for the root).
Fd open_dir(const std::string& root, const std::string& rel);

std::string parent_of(const std::string& rel);  // "" for a top-level entry
std::string join(const std::string& dir, const std::string& name);

// Removes `root` with everything below it; no error when it is missing.
void remove_tree(const std::string& root);
// Removes `rel` beneath `root` (a directory with all its content).
void remove_at(const std::string& root, const std::string& rel);

// One entry as the test sees it.
struct Entry {
  char kind = '?';  // d directory, f file, l link, p FIFO, s socket
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  long long mtime = 0;
  long long size = 0;
  uint64_t digest = 0;   // of the content of a file
  std::string target;    // of a link
  std::map<std::string, std::string> xattrs;  // user namespace, name -> value
  long long allocated = 0;  // bytes the file system holds for a file
  uint64_t inode = 0;
  unsigned nlink = 1;
};

using Tree = std::map<std::string, Entry>;  // relative path ("." the root) -> entry

// The snapshot of `root`; without `content` no file is read (digest 0).
// An absent root gives an empty tree.
Tree snapshot(const std::string& root, bool content = true);

uint64_t digest_of(const std::string& bytes);

}  // namespace difft
