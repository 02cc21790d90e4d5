// Helpers of the end-to-end tests against a remote tree: a vozo serving a
// directory (on a port of the system's choice or a fixed one, so that it
// can be killed and started again on the same port), the three directions
// of a run (local to remote, remote to local, remote to remote with two
// daemons), a tree holding every kind of entry a copy must keep, edits of
// it, and the independent comparison of two trees by rsync.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/loopback.h"
#include "e2e/e2e_tree.h"
#include "e2e/e2e_util.h"
#include "e2e/vozo_util.h"

namespace e2e {

inline constexpr const char* kUser = "alice";
inline constexpr const char* kPass = "secret";

using loopback::free_port;

// One vozo serving `root` (created when missing) to alice.
class Server {
 public:
  // `port` 0: the system chooses; otherwise that port, also after restart().
  // `extra`: more daemon settings (e.g. "allow_setid=1").
  Server(const std::string& root, const std::string& users, int port = 0, std::vector<std::string> extra = {})
      : root_(root), users_(users), extra_(std::move(extra)) {
    fs::create_directories(root);
    if (!fs::exists(users)) {
      std::ofstream(users) << "[" << kUser << "]\npasswd=" << kPass << "\n";
      chmod(users.c_str(), 0600);
    }
    start(port);
  }

  void start(int port) {
    vozo_.reset();
    std::vector<std::string> args{"root=" + root_, "users=" + users_, "port=" + std::to_string(port),
                                  "login_delay_ms=0"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    vozo_ = std::make_unique<Vozo>(args);
    port_ = vozo_->port();
  }
  // SIGKILL, then the same daemon again on the same port.
  void kill_now() {
    vozo_->child().signal(SIGKILL);
    vozo_->child().finish();
  }
  void restart() { start(port_); }
  void signal(int sig) { vozo_->child().signal(sig); }
  pid_t pid() const { return vozo_->child().pid(); }
  int port() const { return port_; }

  // The URL of `path` (starting with "/") on this server.
  std::string url(const std::string& path) const {
    return std::string("qvp://") + kUser + ":" + kPass + "@127.0.0.1:" + std::to_string(port_) + path;
  }
  // The bytes this daemon has had written to storage so far.
  long long write_bytes() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/io");
    for (std::string key; in >> key;) {
      long long v = 0;
      in >> v;
      if (key == "write_bytes:") return v;
    }
    return -1;
  }

 private:
  std::string root_;
  std::string users_;
  std::vector<std::string> extra_;
  std::unique_ptr<Vozo> vozo_;
  int port_ = 0;
};

// One side of a run: what zidi is given (a path or a URL) and where the
// test sees that tree on this machine.
struct Side {
  std::string arg;
  fs::path view;
};

// A counter of the summary on standard error, or -1 when it is missing.
inline long long summary_count(const Result& r, const std::string& name) {
  const size_t pos = r.err.find("\n" + name + "=");
  const size_t at = pos != std::string::npos ? pos + 1 : r.err.rfind(name + "=", 0);
  if (at == std::string::npos) return -1;
  return std::stoll(r.err.substr(at + name.size() + 1));
}

// zidi with `args`, ended after `ms` at the latest.
inline Result zidi(const std::vector<std::string>& args, int ms = kTimeoutMs) {
  Child c(default_zidi().bin(), args);
  return c.finish(ms);
}

// What rsync would change to make `dst` like `src` (contents, types, link
// targets, modes, owners, times, user xattrs, hard links, extra entries):
// empty when the trees are identical. `more` adds options (e.g. to leave
// owners out).
inline std::string rsync_diff(const fs::path& src, const fs::path& dst, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args{"-ani", "--delete", "-HX", "--numeric-ids"};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(src.string() + "/");
  args.push_back(dst.string() + "/");
  Result r = run_bin("/usr/bin/rsync", args);
  if (r.status != 0) return "rsync failed (" + std::to_string(r.status) + "): " + r.err;
  return r.out;
}

// Both comparisons: rsync's and the snapshot's (which also names the
// difference).
inline void expect_identical(const fs::path& src, const fs::path& dst) {
  EXPECT_EQ(rsync_diff(src, dst), "");
  expect_same_tree(src, dst);
}

inline void set_mtime(const fs::path& p, long long t) {
  const struct timespec ts[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Deterministic bytes, different for each seed.
inline std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL * (seed + 1);
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, std::min<size_t>(8, size - i));
  }
  return s;
}

// The size of the big file: more than half a transfer block (2 MiB), so it
// travels block by block, and several blocks long.
inline constexpr size_t kBigSize = (5u << 20) + 12345;

// A tree with every kind of entry a copy keeps: small files, a big file,
// an empty file and an empty directory, a link to a file and one to a
// directory, a hard-link pair, user xattrs on a file and a directory,
// private and executable modes, entries of other owners, fixed times.
inline void make_rich_tree(const fs::path& root) {
  fs::create_directories(root / "dir" / "sub");
  fs::create_directories(root / "emptydir");
  write_file(root / "a.txt", "alpha\n");
  write_file(root / "dir" / "b.txt", pattern(3000, 1));
  write_file(root / "dir" / "sub" / "c.bin", pattern(17000, 2));
  write_file(root / "big.bin", pattern(kBigSize, 3));
  write_file(root / "empty", "");
  write_file(root / "exec.sh", "#!/bin/sh\necho hi\n");
  write_file(root / "dir" / "private", "private\n");
  write_file(root / "dir" / "owned", "owned\n");
  write_file(root / "h1", "hard linked\n");
  fs::create_hard_link(root / "h1", root / "dir" / "h2");
  fs::create_symlink("a.txt", root / "link");
  fs::create_symlink("../dir/sub", root / "dir" / "dlink");
  setxattr((root / "a.txt").c_str(), "user.color", "blue", 4, 0);
  setxattr((root / "dir").c_str(), "user.tag", "d1", 2, 0);
  chmod((root / "exec.sh").c_str(), 0755);
  chmod((root / "dir" / "private").c_str(), 0600);
  chmod((root / "dir" / "sub").c_str(), 0700);
  lchown((root / "dir" / "owned").c_str(), 65534, 65534);
  lchown((root / "dir" / "sub").c_str(), 1, 2);
  lchown((root / "link").c_str(), 65534, 65534);
  long long t = 1600000000;
  for (const char* p : {"a.txt", "dir/b.txt", "dir/sub/c.bin", "big.bin", "empty", "exec.sh", "dir/private",
                        "dir/owned", "h1", "link", "dir/dlink"}) {
    set_mtime(root / p, t += 7);
  }
  for (const char* d : {"dir/sub", "dir", "emptydir", "."}) set_mtime(root / d, t += 11);
}

// Edits of the tree made by make_rich_tree: a changed file of the same
// size, a big file grown, one changed in place, an addition (file,
// directory, third name of the hard link), a rename, deletions (file and
// directory), a mode and an xattr value changed. Times move forward.
inline void edit_rich_tree(const fs::path& root) {
  write_file(root / "a.txt", "ALPHA\n");
  set_mtime(root / "a.txt", 1700000000);
  {
    std::ofstream(root / "big.bin", std::ios::binary | std::ios::app) << pattern(70000, 4);
  }
  {
    std::fstream f(root / "dir" / "b.txt", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(1500);
    f << "EDIT";
  }
  set_mtime(root / "dir" / "b.txt", 1700000100);
  fs::create_directories(root / "newdir" / "deeper");
  write_file(root / "newdir" / "deeper" / "n.txt", "new\n");
  write_file(root / "dir" / "new.txt", pattern(2000, 5));
  fs::create_hard_link(root / "h1", root / "newdir" / "h3");
  fs::rename(root / "dir" / "sub" / "c.bin", root / "dir" / "sub" / "c2.bin");
  fs::remove(root / "empty");
  fs::remove(root / "emptydir");
  chmod((root / "exec.sh").c_str(), 0750);
  setxattr((root / "a.txt").c_str(), "user.color", "gray", 4, 0);
}

// Servers and directions of the mode tests: root A serves the source of a
// remote-source run, root B the destination of a remote-to-remote run.
enum class Direction { push, pull, remote_to_remote };

inline const char* name_of(Direction d) {
  switch (d) {
    case Direction::push:
      return "local to remote";
    case Direction::pull:
      return "remote to local";
    default:
      return "remote to remote";
  }
}

// Every copy and sync mode of the command line ("copy_overwrite" and
// "sync_diff_size_date" are other names of "cp" and "sync").
inline const std::vector<std::string>& all_modes() {
  static const std::vector<std::string> modes{"cp",
                                              "copy_diff_size_date",
                                              "copy_newer",
                                              "copy_no_overwrite",
                                              "sync",
                                              "sync_diff_size_date_bin",
                                              "sync_diff_size_date_hash",
                                              "sync_diff_size_date_rsync",
                                              "sync_diff_size_date_auto_hash_rsync"};
  return modes;
}

}  // namespace e2e
