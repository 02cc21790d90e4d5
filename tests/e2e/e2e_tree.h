// Test trees for listing tests, and the listing of a tree computed here,
// independently of the program: breadth-first by directory; for each
// directory first a "path/" line per subdirectory, then the extended
// attributes of those subdirectories, then its files, each group in plain
// byte order of the names; a symbolic link (to anything) is a file shown as
// "path -> target [link]"; with attributes, every attribute of an entry
// follows it as "path:name" (the name of the user namespace without its
// "user." prefix).
#pragma once
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace e2e {

// A temporary directory (mode 0755) removed with everything below it.
using TempDir = temp_dir;

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A small tree with nested and empty directories, names whose byte order
// differs from other orders ("a" < "a-b" < "a.txt" < "b", "B" before "a",
// UTF-8 after ASCII), a name with a blank, and symbolic links: to a
// directory, to a file, dangling, and "loop -> ..".
inline void make_small_tree(const std::string& root) {
  namespace fs = std::filesystem;
  for (const char* d : {"a", "a-b", "B", "b", "empty", "a/deep", "a/deep/er", "b/x y",
                        "\xc3\xa9t\xc3\xa9"}) {
    fs::create_directories(root + "/" + d);
  }
  for (const char* f : {"a.txt", "z", "B.txt", "a/f1", "a/deep/f2", "a/deep/er/f3", "b/x y/f 4",
                        "\xc3\xa9t\xc3\xa9/caf\xc3\xa9", "a-b/-"}) {
    write_file(root + "/" + f, std::string(f) + "\n");
  }
  fs::create_symlink("a/deep", root + "/link_dir");
  fs::create_symlink("a.txt", root + "/link_file");
  fs::create_symlink("nowhere", root + "/b/dangling");
  fs::create_symlink("..", root + "/a/loop");
}

// `dirs` directories spread over two levels holding `files` files each.
inline void make_wide_tree(const std::string& root, int dirs, int files) {
  namespace fs = std::filesystem;
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = root + "/g" + std::to_string(d % 10) + "/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < files; ++f) write_file(dir + "/f" + std::to_string(f), "");
  }
}

// The user-namespace attribute names of `path` (link not followed) without
// their "user." prefix, as the listing shows them, sorted.
inline std::vector<std::string> xattr_names(const std::string& path) {
  std::vector<std::string> names;
  char buf[65536];
  const ssize_t n = llistxattr(path.c_str(), buf, sizeof buf);
  for (ssize_t i = 0; i < n;) {
    std::string name(buf + i);
    i += static_cast<ssize_t>(name.size()) + 1;
    if (name.rfind("user.", 0) == 0) names.push_back(name.substr(5));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The expected listing of `root` (see the top of this file).
inline std::string expected_listing(const std::string& root, bool xattrs = false) {
  namespace fs = std::filesystem;
  std::string out;
  std::deque<std::string> queue{root};
  auto attrs = [&](const std::string& path) {
    if (!xattrs) return;
    for (const std::string& n : xattr_names(path)) out += path + ":" + n + "\n";
  };
  while (!queue.empty()) {
    const std::string dir = queue.front();
    queue.pop_front();
    std::vector<std::string> subdirs;
    std::vector<std::string> files;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      (e.is_directory() && !e.is_symlink() ? subdirs : files).push_back(name);
    }
    std::sort(subdirs.begin(), subdirs.end());
    std::sort(files.begin(), files.end());
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    for (const std::string& s : subdirs) {
      out += prefix + s + "/\n";
      queue.push_back(prefix + s);
    }
    for (const std::string& s : subdirs) attrs(prefix + s);
    for (const std::string& f : files) {
      const std::string path = prefix + f;
      if (fs::is_symlink(path)) {
        out += path + " -> " + fs::read_symlink(path).string() + " [link]\n";
      } else {
        out += path + "\n";
        attrs(path);
      }
    }
  }
  return out;
}

}  // namespace e2e
