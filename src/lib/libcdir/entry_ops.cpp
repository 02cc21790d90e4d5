// Single-entry operations of the copy and the sync.
#include "libcdir/entry_ops.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_copy_file.h"
#include "libcdir/cdir_conflict.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_src_change.h"
#include "libcdir/cdir_sync.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/endpoint_bfile.h"
#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libpal/os/entry.h"
#include "libpal/os/path.h"
#include "libpal/os/tmp_file.h"
#include "libpal/string/speed.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/vfile/os_file.h"
#include "librdir/rdir_opt.h"
#include "librdir/stat_mstat.h"

namespace {

// Creates, writes, reads and copies single entries for the copy and the sync. Names travel as
// NUL-separated parts: cdir_path_build joins them to a directory, and cdir_pathzz_real turns them
// into text for the logs. Metadata for local creates and writes comes from cdir_stat_attr by way
// of local_attr. cdir_write_file then chooses between an empty create, a temporary that replaces
// the target, and writing in place. Bulk data goes through cdir_copy_file_data_on, which works on
// the caller's handles and buffer, while cdir_copy_file_data lends it the context's own.
constexpr uint32_t kPermBits = 07777;

// The NUL-separated parts of a composite name, up to its first empty part.
std::vector<std::string_view> zz_parts(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // For "f\0X\0a\0\0" the loop takes "f", "X" and "a", then finds a NUL at its own start and
  // stops. A last part without a NUL ends at the end of the name. The views point into `name`,
  // which must outlive them.
  while (pos < name.size()) {
    size_t end = std::min(name.find('\0', pos), name.size());
    if (end == pos) break;
    parts.push_back(name.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

bool has_streams(const libcdir_ctx* ctx) { return (ctx->i_enum_flag & (RDIR_F_XATTR | RDIR_F_ACL)) != 0; }

// True when the zz path names a stream or attribute rather than a plain entry.
bool is_composite(const std::string& zz) { return zz_parts(zz).size() > 1; }

// The verr code of the current OS error; errno is kept for the log line
// that follows.
int32_t errno_code() {
  int saved = errno;
  int32_t code = os_verr_get(saved);
  errno = saved;
  return code;
}

// The link text of a local create is the un-escaped listing text.
os_stat_attr local_attr(libcdir_ctx* ctx, const mstat_item& st) {
  os_stat_attr attr = cdir_stat_attr(ctx, st);
  attr.link = str_unescape(attr.link);
  return attr;
}

// Applies the metadata to a written local file; failures are only logged.
void cdir_file_set_attr(const std::string& path, const os_stat_attr& attr) {
  // c_str() of a composite path ends at the first NUL, so without this return the metadata would
  // be applied to the owning file.
  if (is_composite(path)) return;
  if (os_set_file_lstat(path.c_str(), attr) != 0) {
    log2_print(nullptr, LOG2_ERR | LOG2_F_ERRNO, "cdir", __FILE__, __LINE__, "cdir_file_set_attr",
               "set_lstat[%s] err: ", path.c_str());
  }
}

}  // namespace

int cdir_path_build(libcdir_ctx* ctx, std::string* out, std::string_view dir, std::string_view name) {
  std::string component;
  std::vector<std::string_view> parts = zz_parts(name);
  if (!has_streams(ctx) || parts.size() < 3) {
    component = parts.empty() ? std::string() : std::string(parts[0]);
  } else if (parts[1] == "S") {
    component = std::string(parts[0]) + ":" + std::string(parts[2]);
  } else {
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) component += '\0';
      component += parts[i];
    }
  }
  std::string path = os_path_join(dir, component);
  if (path.size() >= CDIR_ENTRY_PATH_MAX) return -1;
  path.append(2, '\0');
  *out = std::move(path);
  return 0;
}

std::string cdir_pathzz_real(libcdir_ctx* ctx, std::string_view name) {
  std::vector<std::string_view> parts = zz_parts(name);
  if (parts.empty()) {
    LOG2(LOG2_ERR, "cdir", "invalid type [%s] ret=%d", std::string(name).c_str(), 0);
    return std::string(name);
  }
  if (!has_streams(ctx) || parts.size() < 3) return std::string(parts[0]);
  if (parts[1] == "S") return std::string(parts[0]) + std::string(parts[2]);
  // A directory's own attribute ("dir/.") shows as the directory's.
  std::string_view owner = parts[0];
  if (owner.size() > 2 && owner.substr(owner.size() - 2) == "/.") owner.remove_suffix(2);
  if (parts[1] == "A") return std::string(owner) + ":$ACL";
  return std::string(owner) + ":" + std::string(parts[2]);
}

os_stat_attr cdir_stat_attr(libcdir_ctx* ctx, const mstat_item& st) {
  os_stat_attr attr;
  attr.link = st.link;
  attr.type = st.type;
  attr.mode = st.mode;
  attr.attrib = st.attrib;
  attr.uid = st.uid;
  attr.gid = st.gid;
  attr.atime = st.atime;
  attr.mtime = st.mtime;
  attr.ctime = st.ctime;
  if ((st.flags & MSTAT_F_HARDLINK) != 0) return attr;
  if (ctx->need_posix_id != 0) {
    // Each id is replaced on its own; OS_ID_NONE means no default is known, and the source's id
    // stays.
    if (ctx->default_uid != OS_ID_NONE) attr.uid = ctx->default_uid;
    if (ctx->default_gid != OS_ID_NONE) attr.gid = ctx->default_gid;
  }
  if (ctx->need_posix_mode != 0) {
    attr.type &= ~static_cast<uint32_t>(OS_TYPE_F_NOMODE);
    const bool is_dir = (attr.type & 0x1ff) == OS_TYPE_DIR;
    // Only the low twelve bits are replaced: mode 0100755 with default_fmode 0644 becomes 0100644.
    // The default is not masked, so it must stay within 07777 or it would change the file type
    // bits.
    attr.mode = (attr.mode & ~kPermBits) | (is_dir ? ctx->default_dmode : ctx->default_fmode);
  }
  return attr;
}

int cdir_l_create_dir(libcdir_ctx* ctx, const mstat_item& st, const std::string& path) {
  os_stat_attr attr = local_attr(ctx, st);
  if (os_create_file_or_dir(path.c_str(), attr) == 0) return 0;
  int32_t code = errno_code();
  LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "mkdirs %s eno=%d error: ", path.c_str(), code);
  // Something that is no directory may hold the name: the directory is
  // not there then, and its entries cannot be either.
  struct stat sb {};
  const bool there = lstat(path.c_str(), &sb) == 0;
  if (there && !S_ISDIR(sb.st_mode)) cdir_type_conflict(ctx, st, path);
  // A directory made without the source's owner (a run that may not give
  // entries away) is there and counts as no failed entry: it is not named.
  if (there && S_ISDIR(sb.st_mode)) {
    cdir_verr_check_unnamed(ctx, code, path);
  } else {
    cdir_verr_check(ctx, code, path);
  }
  return code;
}

bool cdir_keep_links_apart(const libcdir_ctx* ctx, const mstat_item& st, const std::string& path) {
  if ((ctx->i_enum_flag & RDIR_F_HARDLINKS) == 0 || is_composite(path)) return false;
  if ((st.flags & CDIR_F_DST_SHARED) != 0) return true;
  if ((ctx->direction & CDIR_DIR_L2R) != 0) return false;
  os_dirent d;
  return os_ldirent(path.c_str(), 0, &d) == 0 && (d.type & 0x1ff) == OS_TYPE_FILE && d.nlink > 1;
}

void cdir_unshare_local(const std::string& path) {
  if (is_composite(path)) return;
  os_dirent d;
  if (os_ldirent(path.c_str(), 0, &d) != 0 || (d.type & 0x1ff) != OS_TYPE_FILE || d.nlink < 2) return;
  if (os_remove_entry(path.c_str(), 1) != 0 && errno != ENOENT) {
    LOG2(LOG2_DBG | LOG2_F_ERRNO, "cdir", "remove [%s] err: ", path.c_str());
  }
}

int cdir_create_file(libcdir_ctx* ctx, const mstat_item& st, const std::string& path) {
  cdir_unshare_local(path);
  os_stat_attr attr = local_attr(ctx, st);
  if (os_create_entry(path.c_str(), attr) == 0) return 0;
  int32_t code = errno_code();
  LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "o_open [%s] eno=%d error: ", cdir_pathzz_real(ctx, path).c_str(), code);
  cdir_stat_o_fail(ctx, true, st.name.c_str());
  cdir_verr_check(ctx, code, path);
  return -1;
}

namespace {

// Counts and records a failure to write the file `st` (`what`: the
// operation of the log line).
void write_failed(libcdir_ctx* ctx, const mstat_item& st, const char* what, const std::string& shown,
                  int32_t code) {
  LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "%s [%s] eno=%d error: ", what, shown.c_str(), code);
  cdir_stat_o_fail(ctx, true, st.name.c_str());
  cdir_verr_check(ctx, code, shown);
}

// Flag inplace, or a stream or attribute entry: the data is written where
// it is, then the attributes. 0, or -1 when the file could not be opened.
int write_in_place(libcdir_ctx* ctx, const mstat_item& st, const std::string& path, const void* data,
                    int64_t len, const std::string& shown) {
  // In place means into the destination's own file, never through a link.
  if (!is_composite(path) && os_clear_non_file(path.c_str()) != 0) {
    write_failed(ctx, st, "o_open", shown, errno_code());
    return -1;
  }
  os_file* file = os_file_open(path.c_str(), OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC | OS_FILE_STREAM);
  if (file == nullptr) {
    write_failed(ctx, st, "o_open", shown, errno_code());
    return -1;
  }
  const int64_t n = os_file_write(file, data, len);
  os_file_close(file);
  if (n != len) {
    write_failed(ctx, st, "o_write", shown, n < 0 ? errno_code() : VERR_WRITE_ERROR);
  } else {
    ctx->stat.total_write += n;
    cdir_pace(ctx, n);
  }
  cdir_file_set_attr(path, local_attr(ctx, st));
  ctx->stat.total_open += 1;
  return 0;
}

// A plain file: the data goes into a temporary that replaces the file when
// complete. Data and attributes go through the temporary's own descriptor,
// so no path is looked up again for them. 0 (a failed write keeps the old
// file), or -1 when the temporary could not be made.
int write_through_tmp(libcdir_ctx* ctx, const mstat_item& st, const std::string& path, const void* data,
                       int64_t len, const std::string& shown) {
  os_tmp_file tmp;
  bool made = tmp.create(path.c_str()) == 0;
  if (!made && errno == ENOENT && os_mkdir_parent(path.c_str()) == 0) made = tmp.create(path.c_str()) == 0;
  if (!made) {
    write_failed(ctx, st, "o_open", shown, errno_code());
    return -1;
  }
  if (cdir_pwrite_all(tmp.fd(), static_cast<const char*>(data), len, 0) != len) {
    write_failed(ctx, st, "o_write", shown, errno_code());
    return 0;  // the old file stays as it was
  }
  ctx->stat.total_write += len;
  cdir_pace(ctx, len);
  if (tmp.copy_target_xattrs() != 0) LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "xattr[%s] err: ", shown.c_str());
  if (os_meta_apply(os_meta_at{.fd = tmp.fd()}, local_attr(ctx, st), OS_META_ALL, shown.c_str()) != 0) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "set_lstat[%s] err: ", shown.c_str());
  }
  if (tmp.commit() != 0) {
    const int32_t code = errno_code();
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "o_rename [%s] eno=%d error: ", shown.c_str(), code);
    cdir_stat_o_fail(ctx, true, st.name.c_str());
    cdir_verr_check(ctx, code);
    return 0;
  }
  ctx->stat.total_open += 1;
  return 0;
}

}  // namespace

int cdir_write_file(libcdir_ctx* ctx, const mstat_item& st, const std::string& path, const void* data,
                    int64_t len) {
  if (cdir_copy_meets_local_dir(ctx, st, path)) return -1;
  if (len == 0) return cdir_create_file(ctx, st, path);
  const std::string shown = cdir_pathzz_real(ctx, path);
  if ((ctx->inplace == 0 || cdir_keep_links_apart(ctx, st, path)) && !is_composite(path)) {
    return write_through_tmp(ctx, st, path, data, len, shown);
  }
  return write_in_place(ctx, st, path, data, len, shown);
}

namespace {

// Reads up to `len` bytes from the start of `file` into `out`, from its
// current position unless `positional` (streams and attributes read only
// in order): the count, or -1 with errno set.
int64_t read_head(os_file* file, char* out, int64_t len, bool positional) {
  int64_t got = 0;
  while (got < len) {
    const int64_t n = positional ? os_file_pread(file, out + got, len - got, got) : os_file_read(file, out + got, len - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += n;
  }
  return got;
}

// The state of an open local file: false when it cannot be examined.
bool file_state(os_file* file, cdir_src_state* out) {
  const os_file_handle_t fd = os_file_handle(file);
  return fd != 0 && cdir_src_state_fd(static_cast<int>(fd - 1), out);
}

}  // namespace

int64_t cdir_read_local_mfile_base64(libcdir_ctx* ctx, const std::string& path, int64_t len,
                                     cdir_small_read* read) {
  const std::string shown = cdir_pathzz_real(ctx, path);
  os_file* file = os_file_open(path.c_str(), OS_FILE_RDONLY | OS_FILE_STREAM);
  if (file == nullptr) {
    int32_t code = errno_code();
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "i_open [%s] eno=%d error: ", shown.c_str(), code);
    cdir_verr_check(ctx, code, shown);
    cdir_stat_i_fail(ctx, false, path.c_str());
    return -1;
  }
  // The Base64 text of what is read must fit the batch output buffer.
  const int64_t max_in = static_cast<int64_t>((ctx->obuf.size() - 1) / 4 * 3);
  const int64_t cap = std::min(static_cast<int64_t>(ctx->cbuf.size()), max_in);
  // What a batch line may carry: the receiving batch holds no more.
  const int64_t line_cap = ctx->max_mfile_size > 0 ? std::min<int64_t>(cap, ctx->max_mfile_size) : cap;
  // A plain file is read under one state of its own: a file that changes
  // while it is read is read again; one that grew past what a batch line
  // carries is not read at all.
  const bool watch = read != nullptr && !is_composite(path);
  int64_t got = 0;
  for (int attempt = 0;; ++attempt) {
    cdir_src_state before;
    if (watch && !file_state(file, &before)) {
      got = -1;
    } else if (watch && before.size > line_cap) {
      read->grown = true;
      got = 0;
      break;
    } else {
      const int64_t want = watch ? std::min(before.size, line_cap) : std::min(len, cap);
      got = read_head(file, ctx->cbuf.data(), want, watch);
    }
    if (got < 0) {
      int32_t code = errno_code();
      LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "i_read [%s] eno=%d error: ", shown.c_str(), code);
      cdir_verr_check(ctx, code, shown);
      cdir_stat_i_fail(ctx, false, path.c_str());
      got = code;
      break;
    }
    if (!watch) break;
    cdir_src_state after;
    const bool changed = !file_state(file, &after) || !cdir_src_state_same(before, after);
    read->mtime = before.mtime.sec;
    read->changed = changed;
    if (!changed || attempt >= kSourceCopyRetries) {
      if (changed) cdir_src_changed_fail(ctx, shown, false, path.c_str());
      break;
    }
  }
  ctx->obuf[0] = '\0';
  if (got > 0) {
    str_base64_encode(ctx->cbuf.data(), static_cast<size_t>(got), ctx->obuf.data(), ctx->obuf.size());
    ctx->stat.total_read += got;
  }
  if (read == nullptr || !read->grown) ctx->stat.total_open += 1;  // a grown file is counted where it is copied
  os_file_close(file);
  return got;
}

int cdir_l_touch_dir(libcdir_ctx* ctx, const rdir_stat& item) {
  // The root's own times come from the source root's metadata.
  const bool is_root = item.idir == ctx->src.root;
  const int64_t atime = is_root ? ctx->src.root_stat.atime.sec : item.self.atime;
  const int64_t mtime = is_root ? ctx->src.root_stat.mtime.sec : item.self.mtime;
  if (atime == 0 && mtime == 0) return 0;
  const std::string path = os_path_join(ctx->dst.root, cdir_rel_path(ctx->src.root, item.idir));
  if (os_lutime(path.c_str(), {os_time{atime, 0}, os_time{mtime, 0}}) == 0) return 0;
  int32_t code = errno_code();
  LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "lutime %s eno=%d error: ", path.c_str(), code);
  cdir_verr_check_unnamed(ctx, code, path);  // a directory's times: no failed entry
  return code;
}

int cdir_copy_file_data(libcdir_ctx* ctx, const std::string& src, const std::string& dst, int64_t off,
                        int64_t size, int64_t* read_counter) {
  return cdir_copy_file_data_on(ctx, ctx->src.bfile.get(), ctx->dst.bfile.get(), ctx->cbuf, src, dst, off, size,
                                read_counter);
}

int cdir_copy_file_data_on(libcdir_ctx* ctx, vbfile* in, vbfile* out, raw_buf& buf, const std::string& src,
                           const std::string& dst, int64_t off, int64_t size, int64_t* read_counter) {
  const std::string src_shown = cdir_pathzz_real(ctx, src);
  const std::string dst_shown = cdir_pathzz_real(ctx, dst);
  LOG2(LOG2_DBG, "cdir", "[%s]->[%s] off=%lld size=%lld", src_shown.c_str(), dst_shown.c_str(),
       static_cast<long long>(off), static_cast<long long>(size));
  if (read_counter != nullptr) *read_counter = 0;
  if (size == 0) return 0;
  PL_CHK_ASSERT(in != nullptr && out != nullptr && buf.size() > 0, -1);
  std::unique_ptr<speed> counter;
  if ((ctx->trace & LIBCDIR_TRACE_DEBUG) != 0) counter = speed_init(SPEED_MODE_BYTES, "", static_cast<uint64_t>(size));
  const int64_t bs = static_cast<int64_t>(buf.size());
  int64_t remaining = size;
  int ret = -1;
  for (;;) {
    int64_t n = vbfile_pread(in, buf.data(), std::min(bs, remaining), off);
    // A connection made anew (vbfile_lost) is no failure: the caller
    // starts the copy again.
    if (n < 0 && vbfile_lost(in)) break;
    if (n < 0) {
      LOG2(LOG2_ERR, "cdir", "i_read [%s] error: %s", src_shown.c_str(), verr2str(ctx->last_verr.load()));
      cdir_stat_i_fail(ctx, false, src.c_str());
      break;
    }
    ctx->stat.total_read += n;
    int64_t w = vbfile_pwrite(out, buf.data(), n, off);
    if (w != n && vbfile_lost(out)) break;
    if (w != n) {
      if (w >= 0) cdir_verr_check(ctx, VERR_WRITE_ERROR, dst_shown);
      LOG2(LOG2_ERR, "cdir", "o_write [%s] error: %s", dst_shown.c_str(), verr2str(ctx->last_verr.load()));
      cdir_stat_o_fail(ctx, false, dst.c_str());
      break;
    }
    ctx->stat.total_write += w;
    if (counter) speed_show(counter.get(), static_cast<uint64_t>(w), false, false);
    if (read_counter != nullptr) *read_counter += n;
    cdir_pace(ctx, w);
    if (n == remaining || n < bs) {
      ret = 0;
      break;
    }
    off += n;
    remaining -= n;
    if (cdir_need_exit(ctx)) break;
  }
  if (counter) LOG2(LOG2_INFO, "cdir", "[%s] %s", dst_shown.c_str(), speed_summary(counter.get()).c_str());
  return ret;
}
