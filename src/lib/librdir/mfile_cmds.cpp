// The batch commands that read and create: read list, directory-create
// list and write list (see mfile_cmds.h). Every name is resolved beneath
// the batch directory (mfile_at.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/entry.h"
#include "libpal/os/tmp_file.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "librdir/mfile.h"
#include "librdir/mfile_at.h"
#include "librdir/mfile_cmds_util.h"
#include "librdir/mfile_fmt.h"
#include "librdir/mfile_path.h"

namespace {

constexpr const char* kTag = "rdir";

void put_data_err(mfile_batch& b, int kind, int32_t err) {
  std::string rec;
  libmfile_read_append_err(&rec, kind, err);
  libmfile_put(b, rec.data(), rec.size());
}

// Reads up to `len` bytes of `fd` from its start into `data`: the count, or
// -1 with errno set.
int64_t read_head(int fd, char* data, uint64_t len) {
  int64_t got = 0;
  while (static_cast<uint64_t>(got) < len) {
    ssize_t r = pread(fd, data + got, static_cast<size_t>(len - static_cast<uint64_t>(got)), got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += r;
  }
  return got;
}

// What shows that an open file changed: its size and its modification and
// change times to the nanosecond.
bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True when the file is no longer the one the reader listed.
bool not_as_listed(const struct stat& sb, uint64_t len, std::optional<int64_t> mtime) {
  return mtime && (static_cast<uint64_t>(sb.st_size) != len || sb.st_mtim.tv_sec != *mtime);
}

// How often a file that changes while it is read is read again.
constexpr int kChangeRetries = 2;

// Reads up to `len` bytes of the plain file `n` into `data`: the byte count,
// or -1 with *open_failed telling which step failed (errno set). The bytes
// come from one state of the file: one that changed while it was read is
// read again, and one that keeps changing, or (with `mtime`) is no longer
// as listed, fails with EAGAIN, which tells the reader to take it another
// way.
int64_t read_plain(const mfile_dir& d, const mfile_name& n, char* data, uint64_t len, std::optional<int64_t> mtime,
                   bool* open_failed) {
  *open_failed = true;
  mfile_at at;
  if (mfile_at_resolve(d, n.rel, false, &at) != 0) return -1;
  os_fd fd = mfile_at_open_read(at);
  if (!fd) return -1;
  *open_failed = false;
  struct stat before {};
  if (fstat(fd.get(), &before) != 0) return -1;
  for (int attempt = 0;; ++attempt) {
    if (not_as_listed(before, len, mtime)) {
      LOG2(LOG2_DBG, kTag, "[%s] changed since it was listed", n.path.c_str());
      errno = EAGAIN;
      return -1;
    }
    const int64_t got = read_head(fd.get(), data, len);
    if (got < 0) {
      LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "o_read [%s] eno=%d error: ", n.path.c_str(), mfile_last_verr());
      return -1;
    }
    struct stat after {};
    if (fstat(fd.get(), &after) != 0) return -1;
    if (same_state(before, after)) return got;
    if (attempt >= kChangeRetries) break;
    before = after;
  }
  LOG2(LOG2_WARN, kTag, "[%s] changed while it was read", n.path.c_str());
  errno = EAGAIN;
  return -1;
}

// Reads the first `len` bytes of the extended attribute `n` into `data`:
// the byte count, or -1 with errno set.
int64_t read_xattr(const mfile_dir& d, const mfile_name& n, char* data, uint64_t len) {
  mfile_at at;
  std::vector<uint8_t> value;
  if (mfile_at_resolve(d, n.rel, false, &at) != 0 || mfile_at_xattr_get(at, n.type, n.stream, &value) != 0) return -1;
  size_t got = static_cast<size_t>(std::min<uint64_t>(len, value.size()));
  std::copy_n(value.begin(), got, data);
  return static_cast<int64_t>(got);
}

// Reads up to `len` bytes of `n` into the batch buffer after its header and
// queues the record for it.
void read_one(mfile_batch& b, const mfile_dir& d, const mfile_name& n, uint64_t len, std::optional<int64_t> mtime) {
  char* data = b.buf.data() + MFILE_DATA_HDR_LEN;
  bool open_failed = true;
  int64_t got = -1;
  if (n.type.empty()) {
    got = read_plain(d, n, data, len, mtime, &open_failed);
  } else if (n.type == "X" || n.type == "P") {
    got = read_xattr(d, n, data, len);
  } else {
    os_set_errno_verr(VERR_NOT_SUPPORTED);
  }
  if (got < 0) {
    put_data_err(b, open_failed ? MFILE_DATA_OPEN_ERR : MFILE_DATA_READ_ERR, mfile_last_verr());
    return;
  }
  if (libmfile_read_set_data_len_err(reinterpret_cast<uint8_t*>(b.buf.data()), static_cast<uint32_t>(got),
                                     MFILE_DATA_OK) != 0)
    return;
  libmfile_put(b, b.buf.data(), MFILE_DATA_HDR_LEN + static_cast<size_t>(got));
}

std::pair<int, int> open_failed(const mfile_name& n) {
  int32_t err = mfile_last_verr();
  LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "o_open [%s] eno=%d error: ", n.path.c_str(), err);
  return {MFILE_WRITE_OPEN_FAIL, err};
}

std::pair<int, int> write_failed(const mfile_name& n, int32_t err) {
  LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "o_write [%s] eno=%d error: ", n.path.c_str(), err);
  return {MFILE_WRITE_IO_FAIL, err};
}

// Writes all `len` bytes of `data` to `fd`: 0, or the verr code.
int32_t write_all(int fd, const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t r = write(fd, data + done, len - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return mfile_last_verr();
    if (r == 0) return VERR_WRITE_ERROR;
    done += static_cast<size_t>(r);
  }
  return 0;
}

// The plain file `n` rewritten under its own name (option inplace).
std::pair<int, int> write_in_place(const char* data, const mfile_at& at, const mfile_name& n, size_t len,
                                   const os_stat_attr& attr) {
  os_fd fd = mfile_at_open_write(at);
  if (!fd) return open_failed(n);
  if (const int32_t err = write_all(fd.get(), data, len); err != 0) return write_failed(n, err);
  if (mfile_at_set_stat_fd(fd.get(), attr, n.path.c_str()) != 0)
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "[%s] set_stat err: ", n.path.c_str());
  // The data reaches the file only if the close succeeds as well.
  if (close(fd.release()) != 0) return write_failed(n, mfile_last_verr());
  return {MFILE_WRITE_DONE, static_cast<int>(len)};
}

// The plain file `n` written into a temporary beside it that gets the
// metadata (and the old file's user extended attributes) and replaces the
// old file only when complete; on failure the old file stays as it was.
std::pair<int, int> write_replace(const char* data, const mfile_at& at, const mfile_name& n, size_t len,
                                  const os_stat_attr& attr) {
  const char* path = n.path.c_str();
  // A directory in the way fails as its open would.
  struct stat sb {};
  const bool exists = fstatat(at.dir, at.leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(sb.st_mode)) {
    errno = EISDIR;
    return open_failed(n);
  }
  os_tmp_file tmp;
  if (tmp.create_at(at.dir, at.leaf) != 0) return open_failed(n);
  if (const int32_t err = write_all(tmp.fd(), data, len); err != 0) return write_failed(n, err);
  // A new file has no old attributes to keep.
  if (exists && tmp.copy_target_xattrs() != 0) LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "[%s] xattr err: ", path);
  if (mfile_at_set_stat_fd(tmp.fd(), attr, path) != 0) LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "[%s] set_stat err: ", path);
  if (tmp.commit() != 0) return write_failed(n, mfile_last_verr());
  return {MFILE_WRITE_DONE, static_cast<int>(len)};
}

// Writes `len` bytes of `data` to `n` (a plain file, with its missing
// parents, or an extended attribute) and applies `attr` to the file.
// Returns (stage, value) of the write result.
std::pair<int, int> write_one(const mfile_batch& b, const char* data, const mfile_dir& d, const mfile_name& n,
                              size_t len, const os_stat_attr& attr) {
  const char* path = n.path.c_str();
  mfile_at at;
  if (n.type == "X" || n.type == "P") {
    if (mfile_at_resolve(d, n.rel, false, &at) != 0) return open_failed(n);
    // The file's metadata first: a new owner makes the kernel drop a file
    // capability ("security.capability") set before it.
    if (mfile_at_set_stat(at, attr, path) != 0) LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "[%s] set_stat err: ", path);
    if (mfile_at_xattr_set(at, n.type, n.stream, data, len) != 0) return write_failed(n, mfile_last_verr());
    return {MFILE_WRITE_DONE, static_cast<int>(len)};
  }
  if (n.type == "A") {
    // An ACL is whole in its name: the line carries no data.
    if (mfile_at_resolve(d, n.rel, false, &at) != 0) return open_failed(n);
    if (mfile_at_acl_set(at, n.stream) != 0) return write_failed(n, mfile_last_verr());
    return {MFILE_WRITE_DONE, 0};
  }
  if (!n.type.empty()) {
    os_set_errno_verr(VERR_NOT_SUPPORTED);
    return open_failed(n);
  }
  if (mfile_at_resolve(d, n.rel, true, &at) != 0) return open_failed(n);
  return b.inplace != 0 ? write_in_place(data, at, n, len, attr) : write_replace(data, at, n, len, attr);
}

// Creates the entry `attr` describes at `n` with its metadata. Directories
// and files get their missing parents, as the path-based creation makes them.
int create_one(const mfile_dir& d, const mfile_name& n, const os_stat_attr& attr) {
  bool plain = n.type.empty();
  bool is_dir = (attr.type & OS_TYPE_MASK) == OS_TYPE_DIR;
  bool make_dirs = plain && (is_dir || !(attr.type & OS_TYPE_F_LINK));
  mfile_at at;
  if (mfile_at_resolve(d, n.rel, make_dirs, &at) != 0) return -1;
  return mfile_at_create(at, n.type, n.stream, attr, n.path.c_str());
}

// The metadata a line's entry gets: without the owner when the batch keeps
// owners, without set-ID bits when it drops them; a directory made
// owner-writable when the batch asks for that.
void batch_attr(const mfile_batch& b, os_stat_attr* attr) {
  if (b.keep_owner != 0) {
    attr->uid = OS_ID_NONE;
    attr->gid = OS_ID_NONE;
  }
  if (b.strip_setid != 0) os_meta_strip_setid(attr);
  if (b.dirs_writable != 0 && (attr->type & OS_TYPE_MASK) == OS_TYPE_DIR) attr->mode |= S_IRWXU;
}

void put_write_ret(mfile_batch& b, int stage, int value) {
  std::string out;
  libmfile_write_info_sprintf(&out, stage, value);
  libmfile_put(b, out.data(), out.size());
}

}  // namespace

void libmfile_put(mfile_batch& b, const void* data, size_t len) {
  // Fails only once the queue is shut: nobody reads the results any more.
  qbuf_write_timeout(b.q, data, static_cast<uint32_t>(len), -1);
}

int libmfile_read_list(mfile_batch& b, const std::string& dir, std::string& list) {
  const uint64_t mlen = b.max_mfile_size - MFILE_DATA_HDR_LEN;
  const mfile_dir d = mfile_at_open_dir(b.root_fd, dir);
  int ret = 0;
  mfile_for_each_line(list, [&](char* line) {
    char* tab = strchr(line, '\t');
    if (tab == nullptr) {
      LOG2(LOG2_ERR, kTag, "invalid name_list\n");
      ret = -1;
      return false;
    }
    *tab = '\0';
    char* end = nullptr;
    uint64_t len = strtoull(tab + 1, &end, 10);
    const std::optional<int64_t> mtime = libmfile_read_listed_mtime(end);
    auto check = [&]() -> int {
      PL_CHK_ASSERT(len <= mlen, -1);
      return 0;
    };
    if (check() != 0) {
      ret = -1;
      return false;
    }
    mfile_name n;
    int rc = mfile_name_build_unescape(&n, dir, line);
    if (rc != 0) {
      put_data_err(b, MFILE_DATA_OPEN_ERR, rc);
      return true;
    }
    read_one(b, d, n, len, mtime);
    return true;
  });
  return ret;
}

int libmfile_create_dir(mfile_batch& b, const std::string& dir, std::string& list) {
  const mfile_dir d = mfile_at_open_dir(b.root_fd, dir, true);
  bool whole = mfile_for_each_line(list, [&](char* line) {
    std::string name;
    os_stat_attr attr;
    if (libmfile_dir_scanf(line, &name, &attr) != 0) return false;
    batch_attr(b, &attr);
    mfile_name n;
    int rc = mfile_name_build(&n, dir, name);
    if (rc == 0 && create_one(d, n, attr) != 0) {
      rc = mfile_last_verr();
      LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "mkdirs %s eno=%d error: ", n.path.c_str(), rc);
    }
    mfile_put_ret(b, rc);
    return true;
  });
  return whole ? 0 : -1;
}

int libmfile_write_list(mfile_batch& b, const std::string& dir, std::string& list) {
  const mfile_dir d = mfile_at_open_dir(b.root_fd, dir, true);
  bool whole = mfile_for_each_line(list, [&](char* line) {
    std::string name;
    std::string_view data;
    os_stat_attr attr;
    if (libmfile_write_scanf(line, &name, &data, &attr) != 0) return false;
    batch_attr(b, &attr);
    mfile_name n;
    int rc = mfile_name_build(&n, dir, name);
    if (rc != 0) {
      put_write_ret(b, MFILE_WRITE_OPEN_FAIL, rc);
      return true;
    }
    if (!data.empty()) {
      int len = str_base64_decode(data.data(), b.buf.data(), b.max_mfile_size);
      if (len < 1) {
        LOG2(LOG2_ERR, kTag, "file_data base64 decode error");
        return false;
      }
      auto [stage, value] = write_one(b, b.buf.data(), d, n, static_cast<size_t>(len), attr);
      put_write_ret(b, stage, value);
      return true;
    }
    // No content: an empty file, a directory or a link, by type.
    if (create_one(d, n, attr) != 0) {
      put_write_ret(b, MFILE_WRITE_OPEN_FAIL, mfile_last_verr());
    } else {
      put_write_ret(b, MFILE_WRITE_DONE, 0);
    }
    return true;
  });
  return whole ? 0 : -1;
}

void libmfile_exec(mfile_batch& b, int cmd, const std::string& dir, std::string& list) {
  switch (cmd) {
    case MFILE_READ_FILE_LIST: libmfile_read_list(b, dir, list); break;
    case MFILE_CREATE_DIR_LIST: libmfile_create_dir(b, dir, list); break;
    case MFILE_WRITE_FILE_LIST: libmfile_write_list(b, dir, list); break;
    case MFILE_DEL_FILE_LIST: libmfile_del_list(b, dir, list, 0); break;
    case MFILE_DEL_DIR_FILES: libmfile_del_dir_entries(b, dir, 0); break;
    case MFILE_DEL_DIR_LIST: libmfile_del_list(b, dir, list, 1); break;
    case MFILE_DEL_DIR_DIRS: libmfile_del_dir_entries(b, dir, 1); break;
    case MFILE_INIT_SYNC_LIST: libmfile_sync_init_list(b, dir, list); break;
    case MFILE_CREATE_HARDLINK_LIST: {
      // The directory argument is the escaped pair "base\0sub\0\0".
      const std::string pair = str_unescape(dir);
      std::string_view p(pair);
      size_t nul = p.find('\0');
      std::string base(p.substr(0, nul));
      std::string sub;
      if (nul != std::string_view::npos) {
        std::string_view rest = p.substr(nul + 1);
        sub.assign(rest.substr(0, rest.find('\0')));
      }
      libmfile_create_hardlink_list(b, base, sub, list);
      break;
    }
  }
}
