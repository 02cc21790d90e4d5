// The tree generator and the two change makers (see diff_gen.h). Times are
// whole seconds; directories get times from their paths after every step,
// so two trees grown from one seed carry the same directory times.
#include "diff/diff_gen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <vector>

#include "diff/diff_fs.h"
#include "diff/diff_rng.h"

namespace difft {

namespace {

constexpr long long kBaseTime = 1500000000;

void set_time(int dfd, const std::string& name, long long t) {
  const struct timespec ts[2] = {{t, 0}, {t, 0}};
  utimensat(dfd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

void set_time_at(const std::string& root, const std::string& rel, long long t) {
  if (rel == "." || rel.empty()) {
    const struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, root.c_str(), ts, 0);
    return;
  }
  std::string leaf;
  Fd dir = open_parent(root, rel, &leaf);
  set_time(dir.get(), leaf, t);
}

// Every directory's time, from its path (children before parents).
void set_dir_times(const std::string& root) {
  Tree t = snapshot(root, false);
  for (auto it = t.rbegin(); it != t.rend(); ++it) {
    if (it->second.kind == 'd') set_time_at(root, it->first, 1650000000 + static_cast<long long>(digest_of(it->first) % 1000000));
  }
}

int open_file(int dfd, const std::string& name) {
  int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("create " + name.substr(0, 40) + " failed");
  return fd;
}

void write_all(int fd, const std::string& data, off_t at) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
    if (n <= 0) throw std::runtime_error("write failed");
    done += static_cast<size_t>(n);
  }
}

// A size around the thresholds of a run with block size `bs`.
long long file_size(Rng& r, long long bs) {
  const long long half = bs / 2;
  const long long kSizes[] = {0, 1, half - 1, half, half + 1, bs - 1, bs, bs + 1, 65535, 65536, 65537};
  const uint64_t k = r.below(10);
  if (k < 5) return r.range(2, 5000);
  if (k < 8) return kSizes[r.below(sizeof kSizes / sizeof kSizes[0])];
  return r.range(bs + 2, 3 * bs);
}

unsigned file_mode(Rng& r) {
  static const std::vector<unsigned> kModes{0644, 0600, 0755, 0444, 0640, 0000, 0200, 04755, 02711, 0777};
  return r.chance(70) ? 0644 : r.pick(kModes);
}
unsigned dir_mode(Rng& r) {
  static const std::vector<unsigned> kModes{0755, 0700, 0750, 0775, 02775, 01777, 0555};
  return r.chance(70) ? 0755 : r.pick(kModes);
}
unsigned owner(Rng& r) {
  static const std::vector<unsigned> kIds{0, 1, 2, 65534, 1234};
  return r.chance(60) ? 0 : r.pick(kIds);
}

// Owner first, then mode (a change of owner clears set-id bits).
void set_meta(int dfd, const std::string& name, Rng& r, bool is_dir, bool is_link) {
  fchownat(dfd, name.c_str(), owner(r), owner(r), AT_SYMLINK_NOFOLLOW);
  if (!is_link) fchmodat(dfd, name.c_str(), is_dir ? dir_mode(r) : file_mode(r), 0);
}

std::string xattr_name(Rng& r) {
  std::set<std::string> none;
  return "user." + (r.chance(50) ? std::string(1, static_cast<char>('a' + r.below(6))) : hostile_name(r, &none, r.range(1, 12)));
}

void add_xattrs(int fd, Rng& r) {
  const int n = r.chance(60) ? 0 : static_cast<int>(r.range(1, 3));
  for (int i = 0; i < n; ++i) {
    const std::string v = r.bytes(r.chance(10) ? 0 : static_cast<size_t>(r.range(1, 300)));
    fsetxattr(fd, xattr_name(r).c_str(), v.data(), v.size(), 0);
  }
}

// A regular file; sparse ones are mostly holes with a few 4 KiB-aligned runs of data.
void make_file(int dfd, const std::string& name, Rng& r, const GenConfig& cfg, bool sparse) {
  Fd f(open_file(dfd, name));
  if (sparse) {
    const long long size = r.range(2 * cfg.bs, 6 * cfg.bs);
    if (ftruncate(f.get(), size) != 0) throw std::runtime_error("ftruncate failed");
    const int runs = static_cast<int>(r.range(0, 3));
    for (int i = 0; i < runs; ++i) {
      const long long len = r.range(1, 5) * 4096;
      const long long at = static_cast<long long>(r.below(static_cast<uint64_t>((size - len) / 4096))) * 4096;
      write_all(f.get(), r.bytes(static_cast<size_t>(len)), at);
    }
  } else {
    write_all(f.get(), r.bytes(static_cast<size_t>(file_size(r, cfg.bs))), 0);
  }
  add_xattrs(f.get(), r);
  set_meta(dfd, name, r, false, false);
  set_time(dfd, name, kBaseTime + r.range(0, 100000000));
}

std::string link_target(Rng& r, const std::set<std::string>& siblings) {
  std::set<std::string> none;
  switch (r.below(4)) {
    case 0:
      return siblings.empty() ? "x" : *std::next(siblings.begin(), static_cast<long>(r.below(siblings.size())));
    case 1:
      return "../" + hostile_name(r, &none);
    case 2:
      return "/nowhere/" + hostile_name(r, &none);
    default:
      return hostile_name(r, &none, static_cast<size_t>(r.range(1, 200)));
  }
}

void make_link(int dfd, const std::string& name, Rng& r, const std::set<std::string>& siblings) {
  if (symlinkat(link_target(r, siblings).c_str(), dfd, name.c_str()) != 0) throw std::runtime_error("symlink failed");
  set_meta(dfd, name, r, false, true);
  set_time(dfd, name, kBaseTime + r.range(0, 100000000));
}

void make_fifo(int dfd, const std::string& name, Rng& r) {
  if (mkfifoat(dfd, name.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  set_meta(dfd, name, r, false, false);
  set_time(dfd, name, kBaseTime + r.range(0, 100000000));
}

void make_dir(int dfd, const std::string& name, Rng& r) {
  if (mkdirat(dfd, name.c_str(), 0755) != 0) throw std::runtime_error("mkdir failed");
  Fd d(openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  add_xattrs(d.get(), r);
  set_meta(dfd, name, r, true, false);
}

// The content of one directory, `depth` levels below the root.
void fill_dir(int dfd, Rng& r, const GenConfig& cfg, int depth) {
  std::set<std::string> taken;
  if (depth == 0) taken.insert(kDeepDir);
  const int files = static_cast<int>(r.range(2, 6));
  for (int i = 0; i < files; ++i) make_file(dfd, hostile_name(r, &taken), r, cfg, r.chance(8));
  const std::set<std::string> siblings = taken;
  if (r.chance(50)) make_link(dfd, hostile_name(r, &taken), r, siblings);
  if (r.chance(15)) make_fifo(dfd, hostile_name(r, &taken), r);
  const int dirs = depth == 0 ? 3 : depth < 3 ? static_cast<int>(r.range(0, 2)) : 0;
  for (int i = 0; i < dirs; ++i) {
    const std::string name = hostile_name(r, &taken);
    make_dir(dfd, name, r);
    Fd sub(openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    fill_dir(sub.get(), r, cfg, depth + 1);
  }
}

// Extra names for a few files: groups of two or three, across directories.
void add_hard_links(const std::string& root, Rng& r, int groups) {
  Tree t = snapshot(root, false);
  std::vector<std::string> files, dirs;
  for (const auto& [p, e] : t) {
    if (p.rfind(kDeepDir, 0) == 0 || past_limit(p)) continue;
    if (e.kind == 'f' && e.nlink == 1) files.push_back(p);
    if (e.kind == 'd') dirs.push_back(p);
  }
  for (int g = 0; g < groups && !files.empty(); ++g) {
    const std::string first = r.pick(files);
    const int extra = static_cast<int>(r.range(1, 2));
    for (int i = 0; i < extra; ++i) {
      const std::string dir = r.pick(dirs);
      Fd d = open_dir(root, dir);
      std::set<std::string> taken;
      for (const auto& [p, e] : t) {
        if (parent_of(p) == (dir == "." ? "" : dir)) taken.insert(p.substr(p.rfind('/') + 1));
      }
      std::string leaf;
      Fd from = open_parent(root, first, &leaf);
      linkat(from.get(), leaf.c_str(), d.get(), hostile_name(r, &taken).c_str(), 0);
    }
  }
}

// "deep/": 15 names of 255 bytes and a shorter one, then a file whose path
// stays 150 bytes or more under the limit (so it fits below any root the
// test uses) and, with `past`, a directory and a file whose paths are 4106
// bytes or longer.
void make_chain(const std::string& root, Rng& r, bool past) {
  Fd top = open_dir(root, "");
  make_dir(top.get(), kDeepDir, r);
  Fd dir = open_dir(root, kDeepDir);
  size_t len = std::string(kDeepDir).size();
  for (int i = 0; i < 16; ++i) {
    std::set<std::string> taken;
    const std::string name = hostile_name(r, &taken, i < 15 ? 255 : static_cast<size_t>(r.range(5, 55)));
    make_dir(dir.get(), name, r);
    Fd sub(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    dir = std::move(sub);
    len += 1 + name.size();
  }
  GenConfig small;
  small.bs = 8192;
  std::set<std::string> taken;
  const size_t near = 4096 - 150 - len - 1 - static_cast<size_t>(r.range(0, 20));
  make_file(dir.get(), hostile_name(r, &taken, near), r, small, false);
  if (!past) return;
  const std::string over_dir = "OVER" + std::string(251, 'd');
  make_dir(dir.get(), over_dir, r);
  Fd sub(openat(dir.get(), over_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  make_file(sub.get(), "f", r, small, false);
  make_file(dir.get(), "OVER" + std::string(251, 'f'), r, small, false);
}

// Regular files of the tree that a change may pick, and the directories.
struct Targets {
  std::vector<std::string> files, links, fifos, dirs;
};

Targets targets_of(const Tree& t) {
  Targets out;
  for (const auto& [p, e] : t) {
    if (p == "." || p.rfind(kDeepDir, 0) == 0) continue;
    if (e.kind == 'f') out.files.push_back(p);
    if (e.kind == 'l') out.links.push_back(p);
    if (e.kind == 'p') out.fifos.push_back(p);
    if (e.kind == 'd') out.dirs.push_back(p);
  }
  return out;
}

std::string read_at(const std::string& root, const std::string& rel) {
  std::string leaf;
  Fd dir = open_parent(root, rel, &leaf);
  Fd f(openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string s;
  char buf[65536];
  for (ssize_t n; (n = read(f.get(), buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

// A fresh name in the directory `dir` of the tree `t`.
std::string new_name_in(const Tree& t, const std::string& dir, Rng& r) {
  std::set<std::string> taken{kDeepDir};
  const std::string d = dir == "." ? "" : dir;
  for (const auto& [p, e] : t) {
    if (p != "." && parent_of(p) == d) taken.insert(p.substr(p.rfind('/') + 1));
  }
  return hostile_name(r, &taken);
}

// The changes both sides share: content edits, with or without a new size
// or time. `stealth` edits keep size and time (only files of one name).
void edit_file(const std::string& root, const Tree& t, const std::string& p, Rng& r, int how) {
  const Entry& e = t.at(p);
  std::string leaf;
  Fd dir = open_parent(root, p, &leaf);
  Fd f(openat(dir.get(), leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.ok()) return;
  long long t_new = e.mtime;
  if (how == 0 && e.size > 0) {  // stealth: same size, same time
    const long long len = std::min<long long>(e.size, r.range(1, 100));
    const long long at = r.range(0, e.size - len);
    std::string old = read_at(root, p).substr(static_cast<size_t>(at), static_cast<size_t>(len));
    for (char& c : old) c = static_cast<char>(~c);
    write_all(f.get(), old, at);
  } else if (how == 1) {  // new size, later time
    if (r.chance(50) && e.size > 0) {
      if (ftruncate(f.get(), r.range(0, e.size - 1)) != 0) return;
    } else {
      write_all(f.get(), r.bytes(static_cast<size_t>(r.range(1, 70000))), e.size);
    }
    t_new += r.range(10, 100000);
  } else {  // same size, a second or more later (within the old 3 s rule too)
    if (e.size > 0) write_all(f.get(), r.bytes(static_cast<size_t>(std::min<long long>(e.size, 5000))), r.range(0, e.size - std::min<long long>(e.size, 5000)));
    t_new += r.range(1, 30);
  }
  f = Fd();
  set_time(dir.get(), leaf, t_new);
}

// Another kind of entry at the path of `p`, later than it.
void flip_type(const std::string& root, const Tree& t, const std::string& p, Rng& r, const GenConfig& cfg) {
  const Entry e = t.at(p);
  std::string leaf;
  Fd dir = open_parent(root, p, &leaf);
  remove_at(root, p);
  if (e.kind == 'd' || e.kind == 'l' || e.kind == 'p') {
    make_file(dir.get(), leaf, r, cfg, false);
  } else if (r.chance(40)) {
    make_dir(dir.get(), leaf, r);
    Fd sub(openat(dir.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    make_file(sub.get(), "inside", r, cfg, false);
  } else if (r.chance(50)) {
    make_link(dir.get(), leaf, r, {});
  } else {
    make_fifo(dir.get(), leaf, r);
  }
  set_time(dir.get(), leaf, e.mtime + r.range(10, 1000));
}

// The owner, or the mode, of `p` changed; its time stays.
void change_meta(const std::string& root, const Tree& t, const std::string& p, Rng& r) {
  std::string leaf;
  Fd dir = open_parent(root, p, &leaf);
  const Entry& e = t.at(p);
  if (r.chance(50) || e.kind == 'l') {
    fchownat(dir.get(), leaf.c_str(), owner(r), owner(r), AT_SYMLINK_NOFOLLOW);
    if (e.kind != 'l') fchmodat(dir.get(), leaf.c_str(), e.mode, 0);
  } else {
    fchmodat(dir.get(), leaf.c_str(), e.kind == 'd' ? dir_mode(r) : file_mode(r), 0);
  }
  set_time(dir.get(), leaf, e.mtime);
}

// One xattr of `p` (a file or directory, "." the root): a value changed at
// its length or not, one removed, or one added.
void change_xattr(const std::string& root, const Tree& t, const std::string& p, Rng& r) {
  Fd f = p == "." ? open_dir(root, "") : t.at(p).kind == 'd' ? open_dir(root, p) : Fd();
  if (!f.ok()) {
    std::string leaf;
    Fd dir = open_parent(root, p, &leaf);
    f = Fd(openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  const Entry& e = t.at(p);
  if (!e.xattrs.empty() && r.chance(70)) {
    auto it = std::next(e.xattrs.begin(), static_cast<long>(r.below(e.xattrs.size())));
    if (r.chance(30)) {
      fremovexattr(f.get(), it->first.c_str());
      return;
    }
    std::string v = r.chance(60) ? r.bytes(it->second.size()) : r.bytes(static_cast<size_t>(r.range(0, 300)));
    if (v == it->second) v += "!";
    fsetxattr(f.get(), it->first.c_str(), v.data(), v.size(), 0);
    return;
  }
  const std::string v = r.bytes(static_cast<size_t>(r.range(1, 64)));
  fsetxattr(f.get(), xattr_name(r).c_str(), v.data(), v.size(), 0);
}

// The name `p` leaves its hard-link group: it becomes a file of its own
// with the same content, metadata and time.
void break_link(const std::string& root, const Tree& t, const std::string& p) {
  const std::string data = read_at(root, p);
  const Entry e = t.at(p);
  std::string leaf;
  Fd dir = open_parent(root, p, &leaf);
  unlinkat(dir.get(), leaf.c_str(), 0);
  Fd f(open_file(dir.get(), leaf));
  write_all(f.get(), data, 0);
  for (const auto& [k, v] : e.xattrs) fsetxattr(f.get(), k.c_str(), v.data(), v.size(), 0);
  fchown(f.get(), e.uid, e.gid);
  fchmod(f.get(), e.mode);
  f = Fd();
  set_time(dir.get(), leaf, e.mtime);
}

std::vector<std::string> files_where(const Tree& t, const std::vector<std::string>& files,
                                     const std::function<bool(const std::string&, const Entry&)>& keep) {
  std::vector<std::string> out;
  for (const auto& p : files) {
    if (keep(p, t.at(p))) out.push_back(p);
  }
  return out;
}

// One change a user makes to the source. `stealthed`: files edited with
// size and time kept, which get no further name (a comparison by size and
// time must take them as current, whichever of their names it looks at).
void one_source_change(const std::string& root, Rng& r, const GenConfig& cfg, std::set<std::string>* stealthed) {
  const Tree t = snapshot(root, false);
  const Targets tg = targets_of(t);
  std::vector<std::string> all = tg.files;
  all.insert(all.end(), tg.links.begin(), tg.links.end());
  all.insert(all.end(), tg.fifos.begin(), tg.fifos.end());
  all.insert(all.end(), tg.dirs.begin(), tg.dirs.end());
  const std::string any = all.empty() ? std::string() : r.pick(all);
  const std::string some_dir = tg.dirs.empty() ? "." : r.pick(tg.dirs);
  switch (r.below(13)) {
    case 0: {  // content edit keeping size and time
      const auto single = files_where(t, tg.files, [](const std::string&, const Entry& e) { return e.nlink == 1 && e.size > 0; });
      if (single.empty()) return;
      const std::string p = r.pick(single);
      edit_file(root, t, p, r, 0);
      stealthed->insert(p);
      return;
    }
    case 1:
    case 2:
      if (!tg.files.empty()) edit_file(root, t, r.pick(tg.files), r, static_cast<int>(r.below(2)) + 1);
      return;
    case 3:
      if (!any.empty()) flip_type(root, t, any, r, cfg);
      return;
    case 4: {  // rename, possibly into another directory
      if (any.empty() || some_dir.rfind(any, 0) == 0) return;
      std::string leaf;
      Fd from = open_parent(root, any, &leaf);
      Fd to = open_dir(root, some_dir);
      renameat(from.get(), leaf.c_str(), to.get(), new_name_in(t, some_dir, r).c_str());
      stealthed->erase(any);
      return;
    }
    case 5:
      if (!tg.dirs.empty()) remove_at(root, r.pick(tg.dirs));
      return;
    case 6:
    case 7:
      if (!any.empty()) change_meta(root, t, any, r);
      return;
    case 8: {
      std::vector<std::string> with = tg.files;
      with.insert(with.end(), tg.dirs.begin(), tg.dirs.end());
      with.push_back(".");
      change_xattr(root, t, r.pick(with), r);
      return;
    }
    case 9: {
      const auto linked = files_where(t, tg.files, [](const std::string&, const Entry& e) { return e.nlink > 1; });
      if (!linked.empty()) break_link(root, t, r.pick(linked));
      return;
    }
    case 10: {  // a new name for a file
      const auto plain = files_where(t, tg.files, [&](const std::string& p, const Entry&) { return stealthed->count(p) == 0; });
      if (plain.empty()) return;
      std::string leaf;
      Fd from = open_parent(root, r.pick(plain), &leaf);
      Fd to = open_dir(root, some_dir);
      linkat(from.get(), leaf.c_str(), to.get(), new_name_in(t, some_dir, r).c_str(), 0);
      return;
    }
    default: {  // new entries
      Fd dir = open_dir(root, some_dir);
      const std::string name = new_name_in(t, some_dir, r);
      if (r.chance(40)) {
        make_dir(dir.get(), name, r);
        Fd sub(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        fill_dir(sub.get(), r, cfg, 3);
      } else {
        make_file(dir.get(), name, r, cfg, r.chance(10));
      }
      return;
    }
  }
}

}  // namespace

bool past_limit(const std::string& rel) {
  return rel.rfind("OVER", 0) == 0 || rel.find("/OVER") != std::string::npos;
}

void build_tree(const std::string& root, uint64_t seed, const GenConfig& cfg) {
  std::filesystem::create_directories(root);
  Rng r(seed, cfg.avoid);
  chmod(root.c_str(), dir_mode(r));
  {
    Fd top = open_dir(root, "");
    add_xattrs(top.get(), r);
    fill_dir(top.get(), r, cfg, 0);
  }
  add_hard_links(root, r, static_cast<int>(r.range(2, 3)));
  // Entries past the limit come from a stream of their own, so that a
  // tree with them and one without are alike in everything else.
  Rng chain(seed ^ 0xdee9c4a1, cfg.avoid);
  make_chain(root, chain, cfg.past_limit);
  set_dir_times(root);
}

void change_source(const std::string& root, uint64_t seed, const GenConfig& cfg) {
  Rng r(seed ^ 0x5eed50cULL, cfg.avoid);
  std::set<std::string> stealthed;
  const int n = static_cast<int>(r.range(10, 16));
  for (int i = 0; i < n; ++i) one_source_change(root, r, cfg, &stealthed);
  set_dir_times(root);
}

void change_destination(const std::string& root, uint64_t seed, const GenConfig& cfg) {
  Rng r(seed ^ 0xd57d57ULL, cfg.avoid);
  const int n = static_cast<int>(r.range(3, 6));
  for (int i = 0; i < n; ++i) {
    const Tree t = snapshot(root, false);
    const Targets tg = targets_of(t);
    const std::string some_dir = tg.dirs.empty() ? "." : r.pick(tg.dirs);
    std::vector<std::string> single;
    for (const auto& p : tg.files) {
      if (t.at(p).nlink == 1) single.push_back(p);
    }
    switch (r.below(5)) {
      case 0: {  // an extra file or directory the source never had
        Fd dir = open_dir(root, some_dir);
        const std::string name = new_name_in(t, some_dir, r);
        if (r.chance(50)) {
          make_file(dir.get(), name, r, cfg, false);
        } else {
          make_dir(dir.get(), name, r);
          Fd sub(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          fill_dir(sub.get(), r, cfg, 3);
        }
        break;
      }
      case 1:  // edited in the copy, keeping size and time
        if (!single.empty()) edit_file(root, t, r.pick(single), r, 0);
        break;
      case 2:  // edited in the copy later than in the source
        if (!single.empty()) edit_file(root, t, r.pick(single), r, 1);
        break;
      case 3: {  // an older copy: its time goes back
        if (single.empty()) break;
        const std::string p = r.pick(single);
        set_time_at(root, p, t.at(p).mtime - r.range(3, 1000));
        break;
      }
      default: {  // mode changed in the copy
        if (tg.files.empty()) break;
        const std::string p = r.pick(tg.files);
        std::string leaf;
        Fd dir = open_parent(root, p, &leaf);
        fchmodat(dir.get(), leaf.c_str(), file_mode(r), 0);
        break;
      }
    }
  }
  set_dir_times(root);
}

}  // namespace difft
