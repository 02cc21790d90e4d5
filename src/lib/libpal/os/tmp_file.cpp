// Temporary files renamed over their target when complete (see tmp_file.h).
#include "libpal/os/tmp_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "libpal/os/data_range.h"

namespace {

constexpr std::string_view kPrefix = ".zidi-";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::string_view kPartialSuffix = ".part";
constexpr size_t kRandomHex = 12;
// Hex digits of a partial's name taken from the target's name (the rest
// come from the key).
constexpr size_t kLeafHex = 6;
constexpr int kCreateTries = 16;
// Largest piece of one in-kernel copy call.
constexpr int64_t kCopyPiece = int64_t{32} << 20;
// Buffer of the read/write fallback.
constexpr size_t kLoopBuffer = size_t{1} << 20;
constexpr std::string_view kUserNs = "user.";
constexpr std::string_view kAclNames[] = {"system.posix_acl_access", "system.posix_acl_default"};

// The attributes a replaced file hands on to its temporary: the user
// namespace and the ACLs. Privileged attributes are not: a file
// capability would not survive the owner that the temporary gets next.
bool is_kept(std::string_view name) {
  if (name.substr(0, kUserNs.size()) == kUserNs) return true;
  for (std::string_view acl : kAclNames) {
    if (name == acl) return true;
  }
  return false;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// `digits` lower hex digits of a 64-bit FNV-1a hash of `text`: stable
// across runs and hosts, so client and daemon name a partial alike.
std::string hash_hex(std::string_view text, size_t digits) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < digits; ++i) out += kHex[(h >> (4 * i)) & 15];
  return out;
}

// True when `name` is `prefix`, 12 lower hex digits and `suffix`.
bool has_form(std::string_view name, std::string_view suffix) {
  if (name.size() != kPrefix.size() + kRandomHex + suffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  const std::string_view hex = name.substr(kPrefix.size(), kRandomHex);
  return std::all_of(hex.begin(), hex.end(), is_lower_hex);
}

// Removes every extended attribute of `fd`: a resumed partial takes its
// attributes from the target at the commit, never from what it held.
int clear_xattrs(int fd) {
  std::vector<char> names(4096);
  ssize_t len = 0;
  for (;;) {
    len = flistxattr(fd, names.data(), names.size());
    if (len >= 0) break;
    if (errno != ERANGE) return errno == ENOTSUP ? 0 : -1;
    names.resize(names.size() * 4);
  }
  for (const char* p = names.data(); p < names.data() + len; p += strlen(p) + 1) {
    if (fremovexattr(fd, p) != 0 && errno != ENODATA) return -1;
  }
  return 0;
}

std::string random_name() {
  unsigned char raw[kRandomHex / 2] = {};
  size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string name(kPrefix);
  for (unsigned char c : raw) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  name += kSuffix;
  return name;
}

// The in-kernel copy cannot serve these files; the read/write loop can.
bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EBADF;
}

// Copies the bytes [from, to) of `in` to the same offsets of `out`. The
// end reached (short when `in` ended early), or -1.
int64_t copy_range(int in, int out, int64_t from, int64_t to) {
  int64_t off = from;
  bool kernel = true;
  std::vector<char> buf;
  while (off < to) {
    if (kernel) {
      loff_t ioff = off;
      loff_t ooff = off;
      const ssize_t r =
          copy_file_range(in, &ioff, out, &ooff, static_cast<size_t>(std::min(kCopyPiece, to - off)), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && kernel_copy_unsupported(errno)) {
        kernel = false;
        buf.resize(kLoopBuffer);
        continue;
      }
      if (r < 0) return -1;
      if (r == 0) break;  // the target ended early
      off += r;
      continue;
    }
    const ssize_t r = pread(in, buf.data(), static_cast<size_t>(std::min<int64_t>(kLoopBuffer, to - off)), off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    for (ssize_t done = 0; done < r;) {
      const ssize_t w = pwrite(out, buf.data() + done, static_cast<size_t>(r - done), off + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;
        return -1;
      }
      done += w;
    }
    off += r;
  }
  return off;
}

// Copies the first `size` bytes of `in` to `out` (both at offset 0, `out`
// empty): only the data ranges, so the holes of a sparse file stay holes
// (an in-kernel copy on some file systems would write them out), and the
// size is set at the end, a trailing hole included. The data bytes copied,
// or -1.
int64_t copy_data(int in, int out, int64_t size) {
  int64_t copied = 0;
  int64_t from = 0;
  while (from < size) {
    int64_t start = 0;
    int64_t stop = 0;
    const int found = os_next_data_range(in, from, size, &start, &stop);
    if (found < 0) return -1;
    if (found == 0) break;
    const int64_t end = copy_range(in, out, start, stop);
    if (end < 0) return -1;
    copied += end - start;
    if (end < stop) return ftruncate(out, end) == 0 ? copied : -1;  // the target ended early
    from = stop;
  }
  return ftruncate(out, size) == 0 ? copied : -1;
}

}  // namespace

bool os_tmp_name_is(std::string_view name) { return has_form(name, kSuffix) || has_form(name, kPartialSuffix); }

bool os_tmp_partial_name_is(std::string_view name) { return has_form(name, kPartialSuffix); }

std::string os_tmp_partial_prefix(std::string_view leaf) {
  return std::string(kPrefix) + hash_hex(leaf, kLeafHex);
}

std::string os_tmp_partial_name(std::string_view leaf, std::string_view key) {
  return os_tmp_partial_prefix(leaf) + hash_hex(key, kRandomHex - kLeafHex) + std::string(kPartialSuffix);
}

os_tmp_file::~os_tmp_file() { release(); }

void os_tmp_file::release() {
  if (!partial()) return discard();
  // A partial temporary stays for a later resume.
  fd_.reset();
  name_.clear();
  fixed_name_.clear();
  deferred_ = false;
  copied_ = false;
  dir_text_.clear();
  dir_.reset();
}

int os_tmp_file::locate(const std::string& target) {
  release();
  std::string dir = ".";
  std::string leaf = target;
  const size_t slash = target.find_last_of('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? std::string("/") : target.substr(0, slash);
    leaf = target.substr(slash + 1);
  }
  dir_.reset(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_) return -1;
  leaf_ = std::move(leaf);
  dir_text_ = std::move(dir);
  return 0;
}

int os_tmp_file::locate_at(int dirfd, std::string_view leaf) {
  release();
  dir_.reset(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!dir_) return -1;
  leaf_ = std::string(leaf);
  return 0;
}

int os_tmp_file::create(const std::string& target) { return locate(target) != 0 ? -1 : open_in_dir(); }

int os_tmp_file::create_at(int dirfd, std::string_view leaf) {
  return locate_at(dirfd, leaf) != 0 ? -1 : open_in_dir();
}

int os_tmp_file::resume(const std::string& target, std::string_view name) {
  if (locate(target) != 0) return -1;
  return open_partial(name);
}

int os_tmp_file::resume_at(int dirfd, std::string_view leaf, std::string_view name) {
  if (locate_at(dirfd, leaf) != 0) return -1;
  return open_partial(name);
}

int os_tmp_file::open_partial(std::string_view name) {
  fixed_name_ = std::string(name);
  os_fd fd(openat(dir_.get(), fixed_name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return 0;
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
      // No file: removed where it can be (a link), else make takes a name
      // of its own.
      unlinkat(dir_.get(), fixed_name_.c_str(), 0);
    } else {
      fixed_name_.clear();  // not ours to open: an ordinary temporary
    }
    return 0;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Another writer has it: this one writes an ordinary temporary.
    fixed_name_.clear();
    return 0;
  }
  struct stat sb {};
  if (fstat(fd.get(), &sb) != 0) return -1;
  if (sb.st_uid != geteuid()) {
    fixed_name_.clear();  // another user's: left alone, an ordinary temporary
    return 0;
  }
  const int64_t age = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(sb.st_mtime);
  const bool usable = S_ISREG(sb.st_mode) && sb.st_nlink == 1 && age <= kOsTmpPartialMaxAgeSec &&
                      clear_xattrs(fd.get()) == 0;
  if (!usable) {
    unlinkat(dir_.get(), fixed_name_.c_str(), 0);
    return 0;
  }
  fd_ = std::move(fd);
  name_ = fixed_name_;
  set_path();
  return 1;
}

int os_tmp_file::defer_clone(const std::string& target) {
  if (locate(target) != 0) return -1;
  deferred_ = true;
  return 0;
}

int os_tmp_file::defer_clone_at(int dirfd, std::string_view leaf) {
  if (locate_at(dirfd, leaf) != 0) return -1;
  deferred_ = true;
  return 0;
}

int os_tmp_file::make_clone(int64_t* copied) {
  *copied = 0;
  if (!deferred_) return 0;
  if (open_in_dir() != 0) return -1;
  deferred_ = false;
  return clone_target(copied);
}

void os_tmp_file::set_path() {
  if (dir_text_.empty())
    path_ = name_;
  else
    path_ = dir_text_ == "/" ? "/" + name_ : dir_text_ + "/" + name_;
}

int os_tmp_file::open_in_dir() {
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (partial()) {
    const int fd = openat(dir_.get(), fixed_name_.c_str(), kFlags, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_.reset(fd);
      name_ = fixed_name_;
      set_path();
      return 0;
    }
    if (fd >= 0) {
      close(fd);  // taken by another writer at once: left to it
    } else if (errno != EEXIST) {
      return -1;
    }
    fixed_name_.clear();  // the name is taken: an ordinary temporary
  }
  for (int i = 0; i < kCreateTries; ++i) {
    std::string name = random_name();
    const int fd = openat(dir_.get(), name.c_str(), kFlags, 0600);
    if (fd >= 0) {
      fd_.reset(fd);
      name_ = std::move(name);
      set_path();
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

os_fd os_tmp_file::target_for_read() const {
  os_fd t(openat(dir_.get(), leaf_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat sb {};
  if (!t || fstat(t.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return os_fd();
  return t;
}

int os_tmp_file::clone_target(int64_t* copied) {
  *copied = 0;
  const os_fd target = target_for_read();
  if (!target) return 0;
  if (ioctl(fd_.get(), FICLONE, target.get()) == 0) return 0;
  struct stat sb {};
  if (fstat(target.get(), &sb) != 0) return -1;
  const int64_t n = copy_data(target.get(), fd_.get(), sb.st_size);
  if (n < 0) return -1;
  *copied = n;
  copied_ = n > 0;
  return 0;
}

int os_tmp_file::copy_target_xattrs() {
  if (deferred_) return 0;  // the target keeps its own
  const os_fd target = target_for_read();
  if (!target) return 0;
  std::vector<char> names(4096);
  ssize_t len = 0;
  for (;;) {
    len = flistxattr(target.get(), names.data(), names.size());
    if (len >= 0) break;
    if (errno != ERANGE) return errno == ENOTSUP ? 0 : -1;
    names.resize(names.size() * 4);
  }
  int ret = 0;
  std::vector<char> value;
  for (const char* p = names.data(); p < names.data() + len; p += strlen(p) + 1) {
    if (!is_kept(p)) continue;
    const ssize_t size = fgetxattr(target.get(), p, nullptr, 0);
    if (size < 0) {
      ret = -1;
      continue;
    }
    value.resize(static_cast<size_t>(size));
    const ssize_t got = fgetxattr(target.get(), p, value.data(), value.size());
    if (got < 0 || fsetxattr(fd_.get(), p, value.data(), static_cast<size_t>(got), 0) != 0) ret = -1;
  }
  return ret;
}

int os_tmp_file::commit() {
  if (deferred_) {
    discard();  // never made: the target holds the content already
    return 0;
  }
  if (name_.empty()) {
    errno = EBADF;
    return -1;
  }
  // A partial keeps its descriptor, and with it its lock, until it holds
  // the target's name.
  if (!partial() && fd_ && close(fd_.release()) != 0) return -1;
  if (!(copied_ && exchange_with_target() == 0)) {
    if (renameat(dir_.get(), name_.c_str(), dir_.get(), leaf_.c_str()) != 0) return -1;
    name_.clear();
  }
  if (fd_ && close(fd_.release()) != 0) return -1;
  return 0;
}

// A rename over an existing file makes ext4 start writing the new file's
// delayed blocks back at once, inside the rename: for a temporary filled by
// copying a large old file that is the whole file, seconds for a GiB. An
// exchange of the two names is just as atomic without that flush; the old
// file then holds the temporary's name and is removed (a kill before the
// removal leaves an ordinary stale temporary). Where the file system cannot
// exchange, or the target is gone, the caller renames instead.
int os_tmp_file::exchange_with_target() {
  if (renameat2(dir_.get(), name_.c_str(), dir_.get(), leaf_.c_str(), RENAME_EXCHANGE) != 0) return -1;
  if (unlinkat(dir_.get(), name_.c_str(), 0) != 0) {
    // The target became something that cannot be unlinked as a file (a
    // directory put there meanwhile): give it its name back.
    renameat2(dir_.get(), name_.c_str(), dir_.get(), leaf_.c_str(), RENAME_EXCHANGE);
    return -1;
  }
  name_.clear();
  return 0;
}

void os_tmp_file::discard() {
  fixed_name_.clear();
  deferred_ = false;
  copied_ = false;
  dir_text_.clear();
  fd_.reset();
  if (!name_.empty()) {
    const int saved = errno;
    unlinkat(dir_.get(), name_.c_str(), 0);
    errno = saved;
    name_.clear();
  }
  dir_.reset();
}
