// Descriptor-relative walking, removal and the snapshot (see diff_fs.h).
#include "diff/diff_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace difft {

Fd::~Fd() {
  // A negative number marks an object that owns nothing, as after release() or a move, so a
  // moved-from Fd closes nothing.
  if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then store its stale number
  // again, to be closed a second time later.
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

namespace {

// O_NOFOLLOW guards only the last component of a path, which suffices beneath the root because
// each openat here is given a single name.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Empty parts and "." are dropped, so "a//./b/" gives a, b and both "" and "." give an empty list.
// ".." is kept as an ordinary component.
std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= rel.size()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    std::string c = rel.substr(at, slash - at);
    if (!c.empty() && c != ".") out.push_back(c);
    at = slash + 1;
  }
  return out;
}

// Opens the first `count` parts one below the other. The move into `dir` closes the level above,
// so at most two descriptors are open here however deep the path is.
Fd descend(const std::string& root, const std::vector<std::string>& parts, size_t count) {
  Fd dir(open(root.c_str(), kDirFlags));
  if (!dir.ok()) throw std::runtime_error("open " + root + ": " + strerror(errno));
  for (size_t i = 0; i < count; ++i) {
    Fd next(openat(dir.get(), parts[i].c_str(), kDirFlags));
    if (!next.ok()) throw std::runtime_error("openat " + parts[i].substr(0, 40) + ": " + strerror(errno));
    dir = std::move(next);
  }
  return dir;
}

// Names of the directory `fd` (without "." and ".."), sorted.
std::vector<std::string> names_of(int fd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the listing runs on a duplicate and the
  // caller's stays open. The two share one read position, so a second listing of the same `fd`
  // would start where this one ended.
  DIR* d = fdopendir(dup(fd));
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The names are collected before the first removal, so deleting does not disturb the directory
// read. Each level of recursion keeps its directory open.
void remove_children(int dfd) {
  for (const std::string& n : names_of(dfd)) {
    struct stat sb {};
    if (fstatat(dfd, n.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(sb.st_mode)) {
      Fd sub(openat(dfd, n.c_str(), kDirFlags));
      if (sub.ok()) remove_children(sub.get());
      unlinkat(dfd, n.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dfd, n.c_str(), 0);
    }
  }
}

std::map<std::string, std::string> xattrs_of(int fd) {
  std::map<std::string, std::string> out;
  std::vector<char> names(65536);
  ssize_t n = flistxattr(fd, names.data(), names.size());
  // The list holds NUL-terminated names back to back: for "user.a" and "user.b" n is 14 and i goes
  // 0, 7, 14. A failed call gives -1 and the loop does not run.
  for (ssize_t i = 0; i < n;) {
    std::string name(names.data() + i);
    i += static_cast<ssize_t>(name.size()) + 1;
    if (name.rfind("user.", 0) != 0) continue;
    std::vector<char> value(65536);
    ssize_t v = fgetxattr(fd, name.c_str(), value.data(), value.size());
    out[name] = std::string(value.data(), v > 0 ? static_cast<size_t>(v) : 0);
  }
  return out;
}

void walk(int dfd, const std::string& rel, bool content, Tree* out) {
  for (const std::string& n : names_of(dfd)) {
    struct stat sb {};
    if (fstatat(dfd, n.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = join(rel, n);
    Entry e;
    e.mode = sb.st_mode & 07777;
    e.uid = sb.st_uid;
    e.gid = sb.st_gid;
    e.mtime = sb.st_mtim.tv_sec;
    e.inode = sb.st_ino;
    e.nlink = static_cast<unsigned>(sb.st_nlink);
    if (S_ISDIR(sb.st_mode)) {
      e.kind = 'd';
      Fd sub(openat(dfd, n.c_str(), kDirFlags));
      if (sub.ok()) {
        e.xattrs = xattrs_of(sub.get());
        (*out)[path] = e;
        walk(sub.get(), path, content, out);
      }
      continue;
    }
    if (S_ISLNK(sb.st_mode)) {
      e.kind = 'l';
      // A link's permission bits are recorded as 0 whatever fstatat reports, so they cannot make
      // two trees differ.
      e.mode = 0;
      std::vector<char> buf(8192);
      ssize_t len = readlinkat(dfd, n.c_str(), buf.data(), buf.size());
      // readlinkat adds no terminating NUL, so the length it returns bounds the target.
      e.target.assign(buf.data(), len > 0 ? static_cast<size_t>(len) : 0);
      e.size = len;
    } else if (S_ISFIFO(sb.st_mode)) {
      e.kind = 'p';
    } else if (S_ISSOCK(sb.st_mode)) {
      e.kind = 's';
    } else if (S_ISREG(sb.st_mode)) {
      e.kind = 'f';
      e.size = sb.st_size;
      // st_blocks counts units of 512 bytes, whatever the file system's block size: 8 blocks are
      // 4096 bytes. For a file with holes this can be far below e.size.
      e.allocated = static_cast<long long>(sb.st_blocks) * 512;
      // Reached for regular files only; opening a FIFO for reading here would wait for a writer.
      Fd f(openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (f.ok()) {
        e.xattrs = xattrs_of(f.get());
        if (content) {
          std::string bytes;
          char buf[1 << 16];
          for (ssize_t r; (r = read(f.get(), buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(r));
          e.digest = digest_of(bytes);
        }
      }
    }
    (*out)[path] = e;
  }
}

}  // namespace

std::string parent_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Top-level names get no "./" prefix, so the snapshot's keys have the form parent_of and
// open_parent work with.
std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir == "." ? name : dir + "/" + name;
}

Fd open_parent(const std::string& root, const std::string& rel, std::string* leaf) {
  std::vector<std::string> parts = components(rel);
  // "", "." and "/" name the root itself, which has no parent beneath the root to open.
  if (parts.empty()) throw std::runtime_error("no leaf in [" + rel + "]");
  *leaf = parts.back();
  return descend(root, parts, parts.size() - 1);
}

Fd open_dir(const std::string& root, const std::string& rel) {
  std::vector<std::string> parts = components(rel);
  return descend(root, parts, parts.size());
}

void remove_tree(const std::string& root) {
  Fd dir(open(root.c_str(), kDirFlags));
  if (dir.ok()) remove_children(dir.get());
  // If `root` is a file or a link, the open above and rmdir both fail, and unlink removes the
  // entry itself, not what a link points to.
  if (rmdir(root.c_str()) != 0 && errno != ENOENT) unlink(root.c_str());
}

void remove_at(const std::string& root, const std::string& rel) {
  std::string leaf;
  Fd parent = open_parent(root, rel, &leaf);
  struct stat sb {};
  // A missing leaf is no error, but a missing parent has already thrown in open_parent.
  if (fstatat(parent.get(), leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(sb.st_mode)) {
    Fd sub(openat(parent.get(), leaf.c_str(), kDirFlags));
    if (sub.ok()) remove_children(sub.get());
    unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR);
  } else {
    unlinkat(parent.get(), leaf.c_str(), 0);
  }
}

Tree snapshot(const std::string& root, bool content) {
  Tree out;
  Fd dir(open(root.c_str(), kDirFlags));
  if (!dir.ok()) return out;
  struct stat sb {};
  fstat(dir.get(), &sb);
  Entry e;
  e.kind = 'd';
  e.mode = sb.st_mode & 07777;
  e.uid = sb.st_uid;
  e.gid = sb.st_gid;
  e.mtime = sb.st_mtim.tv_sec;
  e.inode = sb.st_ino;
  e.xattrs = xattrs_of(dir.get());
  out["."] = e;
  // The walk starts from "" although the root's own key is ".", so its children are stored as "a",
  // not "./a".
  walk(dir.get(), "", content, &out);
  return out;
}

uint64_t digest_of(const std::string& bytes) {
  // The length is mixed in first, then whole 8-byte words, then the rest bytewise: 20 bytes take
  // two words and four single bytes.
  uint64_t h = 0xcbf29ce484222325ULL ^ bytes.size();
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ULL;
    // Multiplication carries changes only towards higher bits; this shift brings them back down
    // before the next word.
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ULL;
  return h;
}

}  // namespace difft
