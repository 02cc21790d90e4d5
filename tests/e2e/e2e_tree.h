// Test trees, and what the tests expect of them computed here, independently
// of the program: the snapshot of a tree (every entry, the root included,
// with kind, content or link target, permission bits, owner, group,
// modification time in seconds, extended attributes and the names that
// share its inode) and the comparison of two snapshots; and the listing: breadth-first by directory; for each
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

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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

namespace fs = std::filesystem;

// One entry as the test sees it.
struct Entry {
  char kind = '?';  // d directory, f file, l link, p FIFO
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  long long mtime = 0;
  std::string data;   // file content or link target
  std::string xattr;  // "name=value;" of the user namespace, sorted
  std::string peers;  // other paths of the tree that share the inode
  bool operator==(const Entry&) const = default;
};

inline std::string xattrs_of(const fs::path& p) {
  char names[4096];
  ssize_t n = llistxattr(p.c_str(), names, sizeof names);
  std::set<std::string> out;
  for (ssize_t i = 0; i < n;) {
    std::string name(names + i);
    i += static_cast<ssize_t>(name.size()) + 1;
    char value[4096];
    ssize_t v = lgetxattr(p.c_str(), name.c_str(), value, sizeof value);
    out.insert(name + "=" + std::string(value, v > 0 ? static_cast<size_t>(v) : 0));
  }
  std::string s;
  for (const std::string& x : out) s += x + ";";
  return s;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string s(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

// Every entry of the tree by its path relative to `root` ("." for the
// root itself), with its metadata.
inline std::map<std::string, Entry> snapshot(const fs::path& root) {
  std::map<std::string, Entry> out;
  std::map<std::pair<dev_t, ino_t>, std::set<std::string>> inodes;
  std::vector<fs::path> paths{root};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    paths.push_back(it->path());
  }
  for (const fs::path& p : paths) {
    const std::string rel = fs::relative(p, root).string();  // "." for the root
    struct stat sb {};
    if (lstat(p.c_str(), &sb) != 0) continue;
    Entry e;
    e.mode = sb.st_mode & 07777;
    e.uid = sb.st_uid;
    e.gid = sb.st_gid;
    e.mtime = sb.st_mtime;
    if (S_ISDIR(sb.st_mode)) {
      e.kind = 'd';
    } else if (S_ISLNK(sb.st_mode)) {
      e.kind = 'l';
      e.mode = 0;
      e.data = fs::read_symlink(p).string();
    } else if (S_ISFIFO(sb.st_mode)) {
      e.kind = 'p';
    } else {
      e.kind = 'f';
      e.data = read_file(p);
      if (sb.st_nlink > 1) inodes[{sb.st_dev, sb.st_ino}].insert(rel);
    }
    if (e.kind != 'l') e.xattr = xattrs_of(p);
    out[rel] = e;
  }
  for (const auto& [key, paths] : inodes) {
    for (const std::string& p : paths) {
      for (const std::string& q : paths) {
        if (q != p) out[p].peers += q + ";";
      }
    }
  }
  return out;
}

// Reports every difference (not only the first), content shown by size.
inline void expect_same_tree(const fs::path& a, const fs::path& b) {
  auto sa = snapshot(a);
  auto sb = snapshot(b);
  for (const auto& [rel, ea] : sa) {
    auto it = sb.find(rel);
    if (it == sb.end()) {
      ADD_FAILURE() << "missing in destination: " << rel;
      continue;
    }
    const Entry& eb = it->second;
    EXPECT_EQ(ea.kind, eb.kind) << rel;
    EXPECT_EQ(ea.mode, eb.mode) << rel;
    EXPECT_EQ(ea.uid, eb.uid) << rel;
    EXPECT_EQ(ea.gid, eb.gid) << rel;
    EXPECT_EQ(ea.mtime, eb.mtime) << rel;
    EXPECT_TRUE(ea.data == eb.data) << rel << " content differs (" << ea.data.size() << " vs " << eb.data.size()
                                    << " bytes)";
    EXPECT_EQ(ea.xattr, eb.xattr) << rel;
    EXPECT_EQ(ea.peers, eb.peers) << rel;
  }
  for (const auto& [rel, eb] : sb) {
    if (sa.count(rel) == 0) ADD_FAILURE() << "extra in destination: " << rel;
  }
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
