// Transfer of one file: special entries, full copy (in-kernel for local to
// local), block-level repair, and the metadata of the finished file. The
// new content goes into a temporary renamed over the file when complete
// (or, with flag inplace, straight into the file).
#include "libcdir/cdir_copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "libcdir/cdir_bsync.h"
#include "libcdir/cdir_copy_sparse.h"
#include "libcdir/cdir_conflict.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_partial.h"
#include "libcdir/cdir_src_change.h"
#include "libcdir/cdir_sync.h"
#include "libcdir/endpoint_bfile.h"
#include "libcdir/entry_ops.h"
#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/err/verr.h"
#include "libpal/os/entry.h"
#include "libpal/os/new_file.h"
#include "libpal/os/node.h"
#include "libpal/os/tmp_file.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_format.h"
#include "libpal/utils/work_crew.h"
#include "librdir/stat_mstat.h"

namespace {

// Largest piece one in-kernel copy call moves when no rate limit applies:
// large enough to keep the call count low, small enough that a stop request
// is seen within a fraction of a second.
constexpr int64_t kKernelCopyPiece = 32LL << 20;

// Fallback flags of the in-kernel copy: the file systems or the kernel
// cannot copy between these files, the read/write loop can.
bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EBADF;
}

bool is_composite(const std::string& zz) {
  const size_t end = zz.find('\0');
  return end != std::string::npos && end + 1 < zz.size() && zz[end + 1] != '\0';
}

int32_t fail_errno(libcdir_ctx* ctx, std::string_view path = {}) {
  const int saved = errno;
  const int32_t code = os_verr_get(saved);
  cdir_verr_check(ctx, code, path);
  errno = saved;
  return code;
}

// Makes room for a regular file or a special entry at a local path: any
// other kind of entry there (link, directory, FIFO) is removed, so the open
// that follows never writes through a link. True when something was removed.
bool clear_non_regular(const char* path) {
  struct stat sb {};
  if (lstat(path, &sb) != 0 || S_ISREG(sb.st_mode)) return false;
  os_remove_tree(path, 1);
  return true;
}

// FIFOs, device nodes and sockets: recreated with the source's metadata. A
// device gets the source's device number, which the listing does not carry:
// it is read from the source itself. Only a privileged run may make device
// nodes; otherwise the creation fails and is counted.
int create_special(libcdir_ctx* ctx, const mstat_item& st, const os_stat_attr& attr, const std::string& src,
                   const std::string& dst) {
  const std::string shown = cdir_pathzz_real(ctx, dst);
  os_dirent source;
  if ((S_ISCHR(st.mode) || S_ISBLK(st.mode)) && os_ldirent(src.c_str(), 0, &source) != 0) {
    const std::string src_shown = cdir_pathzz_real(ctx, src);
    const int32_t code = fail_errno(ctx, src_shown);
    LOG2(LOG2_ERR, "cdir", "i_open [%s] error: %s", src_shown.c_str(), verr2str(code));
    cdir_stat_i_fail(ctx, true, st.name.c_str());
    return -1;
  }
  clear_non_regular(dst.c_str());
  unlink(dst.c_str());
  const mode_t perm = st.mode & 07777;
  const int ret = os_mknode(dst.c_str(), st.mode, static_cast<uint64_t>(source.rdev));
  if (ret != 0) {
    const int32_t code = fail_errno(ctx, shown);
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "o_open [%s] eno=%d error: ", shown.c_str(), code);
    cdir_stat_o_fail(ctx, true, st.name.c_str());
    return -1;
  }
  // The creation mode went through the umask: the permission bits are set
  // once more after the owner, which may have cleared set-ID bits.
  if (os_set_file_lstat(dst.c_str(), attr) != 0 || chmod(dst.c_str(), perm) != 0) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "set_lstat[%s] err: ", shown.c_str());
  }
  return 0;
}

// The file-data handles and the copy buffer one transfer works with: the
// context's, or a copy-crew worker's own.
struct xfer_files {
  vbfile* in = nullptr;
  vbfile* out = nullptr;
  raw_buf* buf = nullptr;
};

// Entries created from their metadata alone: links, empty files and
// attributes, special files.
int create_from_attr(libcdir_ctx* ctx, const xfer_files& f, const mstat_item& st, const os_stat_attr& attr,
                     const std::string& dst) {
  if ((ctx->direction & CDIR_DIR_L2R) != 0) return vbfile_create_file_or_dir(f.out, dst.c_str(), attr);
  if (!is_composite(dst)) clear_non_regular(dst.c_str());
  cdir_unshare_local(dst);
  os_stat_attr local = attr;
  local.link = str_unescape(attr.link);
  if (os_create_entry(dst.c_str(), local) == 0) return 0;
  const int32_t code = fail_errno(ctx, dst.c_str());
  LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "o_open [%s] eno=%d error: ", cdir_pathzz_real(ctx, dst).c_str(), code);
  cdir_stat_o_fail(ctx, true, st.name.c_str());
  return -1;
}

// Opens a local path for a full copy: created or truncated, never through
// a link, never blocking on a FIFO. Whatever else stands there (link,
// directory, FIFO, device) is removed first. The descriptor, or -1 with
// errno set.
int open_regular_for_write(const char* path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = open(path, kFlags, 0600);
  if (fd >= 0) {
    struct stat sb {};
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) return fd;
    close(fd);
  } else if (errno != ELOOP && errno != EISDIR && errno != ENXIO && errno != ETXTBSY) {
    return -1;
  }
  clear_non_regular(path);
  return open(path, kFlags, 0600);
}

struct fd_guard {
  int fd = -1;
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
};

// The data of a local-to-local full copy: in the kernel while it can, else
// through the copy buffer. 0 when `size` bytes (or everything up to a
// source that ended early) were copied; -1 after a failure or a stop.
int ll_copy_data(libcdir_ctx* ctx, const mstat_item& st, int sfd, int dfd, int64_t size,
                 const std::string& src, const std::string& dst, raw_buf& buf) {
  const int64_t bs = ctx->bs;
  const int64_t piece = ctx->max_rate > 0 ? bs : std::max(bs, kKernelCopyPiece);
  bool kernel = true;
  int64_t off = 0;
  while (off < size) {
    int64_t n = 0;
    if (kernel) {
      loff_t ioff = off;
      loff_t ooff = off;
      const ssize_t r = copy_file_range(sfd, &ioff, dfd, &ooff, static_cast<size_t>(std::min(piece, size - off)), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && kernel_copy_unsupported(errno)) {
        kernel = false;
        if (buf.size() < static_cast<size_t>(bs)) buf.resize(static_cast<size_t>(bs));
        continue;
      }
      if (r < 0) {
        const std::string shown = cdir_pathzz_real(ctx, dst);
        const int32_t code = fail_errno(ctx, shown);
        LOG2(LOG2_ERR, "cdir", "o_write [%s] error: %s", shown.c_str(), verr2str(code));
        cdir_stat_o_fail(ctx, true, st.name.c_str());
        return -1;
      }
      n = r;
      if (n == 0) return 0;  // the source ended early
      ctx->stat.total_read += n;
      ctx->stat.total_write += n;
    } else {
      const ssize_t r = pread(sfd, buf.data(), static_cast<size_t>(std::min(bs, size - off)), off);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        const std::string shown = cdir_pathzz_real(ctx, src);
        const int32_t code = fail_errno(ctx, shown);
        LOG2(LOG2_ERR, "cdir", "i_read [%s] error: %s", shown.c_str(), verr2str(code));
        cdir_stat_i_fail(ctx, true, st.name.c_str());
        return -1;
      }
      n = r;
      if (n == 0) return 0;
      ctx->stat.total_read += n;
      if (cdir_pwrite_all(dfd, buf.data(), n, off) != n) {
        const std::string shown = cdir_pathzz_real(ctx, dst);
        const int32_t code = fail_errno(ctx, shown);
        LOG2(LOG2_ERR, "cdir", "o_write [%s] error: %s", shown.c_str(), verr2str(code));
        cdir_stat_o_fail(ctx, true, st.name.c_str());
        return -1;
      }
      ctx->stat.total_write += n;
    }
    off += n;
    cdir_pace(ctx, n);
    if (off >= size) break;
    if (cdir_need_exit(ctx)) return -1;
  }
  return 0;
}

// A destination (or its temporary) that could not be opened: logged and
// counted. -1.
int32_t fail_open_out(libcdir_ctx* ctx, const mstat_item& st, const std::string& dst) {
  const std::string shown = cdir_pathzz_real(ctx, dst);
  const int32_t code = fail_errno(ctx, shown);
  LOG2(LOG2_ERR, "cdir", "o_open [%s] error: %s", shown.c_str(), verr2str(code));
  cdir_stat_o_fail(ctx, true, st.name.c_str());
  return -1;
}

// A source that could not be opened: logged and counted. -1.
int32_t fail_open_in(libcdir_ctx* ctx, const mstat_item& st, const std::string& src) {
  const std::string shown = cdir_pathzz_real(ctx, src);
  const int32_t code = fail_errno(ctx, shown);
  LOG2(LOG2_ERR, "cdir", "i_open [%s] error: %s", shown.c_str(), verr2str(code));
  cdir_stat_i_fail(ctx, true, st.name.c_str());
  return -1;
}

// Counts a full copy that is in place: done, or failed when its source
// kept changing while it was read.
void count_copy(libcdir_ctx* ctx, const mstat_item& st, const std::string& src, bool changed) {
  if (changed) {
    cdir_src_changed_fail(ctx, cdir_pathzz_real(ctx, src), true, st.name.c_str());
  } else {
    ctx->stat.total_open += 1;
  }
}

void log_set_attr_fail(const std::string& path) {
  log2_print(nullptr, LOG2_ERR | LOG2_F_ERRNO, "cdir", __FILE__, __LINE__, "cdir_file_set_attr",
             "set_lstat[%s] err: ", path.c_str());
}

// The failed rename of a complete temporary over its file (`code`, already
// recorded): counted; the temporary is removed by its owner.
// Names a destination file whose open, write or commit failed: a remote
// side's failures reach the engine without a path. Not while the run
// stops: a lost connection or a stopping error says why in its own line.
void note_dst_failure(libcdir_ctx* ctx, const std::string& dst, int32_t code) {
  if (!cdir_need_exit(ctx)) cdir_note_failure(ctx, dst, verr2str(code));
}

void fail_rename(libcdir_ctx* ctx, const mstat_item& st, const std::string& dst, int32_t code) {
  LOG2(LOG2_ERR, "cdir", "o_rename [%s] error: %s", cdir_pathzz_real(ctx, dst).c_str(), verr2str(code));
  note_dst_failure(ctx, dst, code);
  cdir_stat_o_fail(ctx, true, st.name.c_str());
}

// The data of a local-to-local copy of a sparse source: its data ranges
// only, so the holes stay holes.
int ll_copy_sparse(libcdir_ctx* ctx, const mstat_item& st, int sfd, int dfd, int64_t size,
                   const std::string& src, const std::string& dst, raw_buf& buf) {
  const cdir_sparse_sink sink{[dfd](const char* p, int64_t n, int64_t off) { return cdir_pwrite_all(dfd, p, n, off); },
                              [dfd](int64_t len) { return ftruncate(dfd, len); }};
  return cdir_copy_sparse_data(ctx, st, sfd, size, src, dst, buf, sink);
}

// The data of a local-to-local copy: a sparse source's data ranges only
// (its holes stay holes), any other source whole.
// With flag=debug the time and speed of each copy are logged.
int ll_copy_content(libcdir_ctx* ctx, const mstat_item& st, int in, int out, const std::string& src,
                    const std::string& dst, raw_buf& buf) {
  const auto size = static_cast<int64_t>(st.size);
  const int64_t start = os_clock_ms();
  const int ret = (st.type & OS_TYPE_F_SPARSE) != 0 ? ll_copy_sparse(ctx, st, in, out, size, src, dst, buf)
                                                    : ll_copy_data(ctx, st, in, out, size, src, dst, buf);
  if (ret == 0 && (ctx->trace & LIBCDIR_TRACE_DEBUG) != 0) {
    const double secs = std::max<double>(static_cast<double>(os_clock_ms() - start) / 1000.0, 0.001);
    const std::string bytes = str_size_text(size, 0);
    const std::string rate = str_size_text(static_cast<int64_t>(static_cast<double>(size) / secs), 0);
    LOG2(LOG2_INFO, "cdir", "[%s] %s in %.3f s, %s/s", cdir_pathzz_real(ctx, dst).c_str(), bytes.c_str(), secs,
         rate.c_str());
  }
  return ret;
}

// The source's state after its copy: true when it differs from `before`
// (or can no longer be examined), so what was read may mix two versions.
bool source_changed(int fd, const cdir_src_state& before) {
  cdir_src_state after;
  return !cdir_src_state_fd(fd, &after) || !cdir_src_state_same(before, after);
}

// An open source that cannot be examined: logged and counted. -1.
int fail_source_state(libcdir_ctx* ctx, const mstat_item& st, const std::string& src) {
  const std::string shown = cdir_pathzz_real(ctx, src);
  const int32_t code = fail_errno(ctx, shown);
  LOG2(LOG2_ERR, "cdir", "i_stat [%s] error: %s", shown.c_str(), verr2str(code));
  cdir_stat_i_fail(ctx, true, st.name.c_str());
  return -1;
}

// Local to local full copy written under the file's own name (flag
// inplace): a copy that does not complete leaves the file with a time that
// makes the next comparison look at it again.
int ll_copy_in_place(libcdir_ctx* ctx, const mstat_item& st, os_stat_attr attr, int in, const std::string& src,
                     const std::string& dst, raw_buf& buf) {
  fd_guard out;
  out.fd = open_regular_for_write(dst.c_str());
  if (out.fd < 0) return fail_open_out(ctx, st, dst);
  for (int attempt = 0;; ++attempt) {
    cdir_src_state before;
    if (!cdir_src_state_fd(in, &before)) return fail_source_state(ctx, st, src);
    const mstat_item now = cdir_item_as_read(st, before);
    bool changed = false;
    if (ll_copy_content(ctx, now, in, out.fd, src, dst, buf) != 0) {
      attr.mtime = cdir_unfinished_mtime(st.mtime);
    } else if ((changed = source_changed(in, before)) && attempt < kSourceCopyRetries) {
      if (ftruncate(out.fd, 0) != 0) return fail_open_out(ctx, st, dst);
      continue;
    } else {
      attr.mtime = changed ? cdir_unfinished_mtime(st.mtime) : now.mtime;
      count_copy(ctx, st, src, changed);
    }
    if (os_meta_apply(os_meta_at{.fd = out.fd}, attr, OS_META_ALL, dst.c_str()) != 0) log_set_attr_fail(dst);
    return 0;
  }
}

// ll_copy_new found the name taken: the file is copied over what is there.
constexpr int kNameTaken = 1;

// Local to local full copy of a file the destination lacked when it was
// listed: into an unnamed file that gets its name once it holds all the data
// and the metadata, so a copy that fails or is killed leaves no trace. The
// link never replaces anything: kNameTaken when the name exists by then (or
// the file system has no unnamed files), and nothing was changed.
int ll_copy_new(libcdir_ctx* ctx, const mstat_item& st, os_stat_attr attr, int in, const std::string& src,
                const std::string& dst, raw_buf& buf) {
  for (int attempt = 0;; ++attempt) {
    cdir_src_state before;
    if (!cdir_src_state_fd(in, &before)) return fail_source_state(ctx, st, src);
    const mstat_item now = cdir_item_as_read(st, before);
    os_new_file out;
    if (out.create(dst) != 0) return os_new_file_unsupported(errno) ? kNameTaken : fail_open_out(ctx, st, dst);
    if (ll_copy_content(ctx, now, in, out.fd(), src, dst, buf) != 0) return 0;
    const bool changed = source_changed(in, before);
    if (changed && attempt < kSourceCopyRetries) continue;  // the unnamed file goes with `out`
    attr.mtime = changed ? cdir_unfinished_mtime(st.mtime) : now.mtime;
    if (os_meta_apply(os_meta_at{.fd = out.fd()}, attr, OS_META_ALL, dst.c_str()) != 0) log_set_attr_fail(dst);
    if (out.publish() != 0) {
      if (errno == EEXIST) return kNameTaken;
      fail_rename(ctx, st, dst, fail_errno(ctx, dst.c_str()));
      return 0;
    }
    count_copy(ctx, st, src, changed);
    return 0;
  }
}

// ll_copy_file found a partial to resume: the file is repaired through the
// handles instead.
constexpr int kResumeRepair = 2;

// The temporary of a local-to-local full copy: a big file's is its partial
// one, which an interrupted copy leaves for the next run. kResumeRepair
// when there is one to resume and a repair can run here (only the command
// thread may use the context's handles); elsewhere it is written anew.
// 0, or -1 (errno set).
int open_ll_tmp(libcdir_ctx* ctx, const mstat_item& st, const cdir_src_state& before, const std::string& dst,
                bool serial, os_tmp_file* tmp) {
  if (!cdir_partial_wanted(ctx, static_cast<int64_t>(st.size))) return tmp->create(dst);
  const std::string name = cdir_partial_name(dst.c_str(), before);
  cdir_partial_drop_others(ctx, nullptr, dst.c_str(), cdir_partial_path(dst.c_str(), name));
  const int found = tmp->resume(dst, name);
  if (found < 0) return -1;
  if (found == 0) return tmp->make();
  if (serial && ctx->src.bfile != nullptr && ctx->dst.bfile != nullptr && cdir_bsync_usable(ctx)) return kResumeRepair;
  return ftruncate(tmp->fd(), 0);
}

// Local to local, plain paths, full copy into a temporary that replaces the
// file only once it holds all the data and the metadata. A copy that does
// not complete removes the temporary (a big file's partial one stays) and
// leaves the file as it was; one whose source changed meanwhile starts
// again with a new temporary.
int ll_copy_file(libcdir_ctx* ctx, const mstat_item& st, os_stat_attr attr, const std::string& src,
                 const std::string& dst, raw_buf& buf, bool is_new, bool serial) {
  fd_guard in;
  in.fd = open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in.fd < 0) return fail_open_in(ctx, st, src);
  if (is_new) {
    const int ret = ll_copy_new(ctx, st, attr, in.fd, src, dst, buf);
    if (ret != kNameTaken) return ret;
    // Something took the name since the listing: a copy never puts a file
    // in a directory's place.
    if (cdir_copy_meets_local_dir(ctx, st, dst)) return -1;
  }
  if (ctx->inplace != 0 && !cdir_keep_links_apart(ctx, st, dst)) {
    return ll_copy_in_place(ctx, st, attr, in.fd, src, dst, buf);
  }
  clear_non_regular(dst.c_str());
  for (int attempt = 0;; ++attempt) {
    cdir_src_state before;
    if (!cdir_src_state_fd(in.fd, &before)) return fail_source_state(ctx, st, src);
    const mstat_item now = cdir_item_as_read(st, before);
    os_tmp_file tmp;
    const int opened = open_ll_tmp(ctx, now, before, dst, serial, &tmp);
    if (opened == kResumeRepair) return kResumeRepair;  // `tmp` leaves the partial
    if (opened != 0) return fail_open_out(ctx, st, dst);
    if (ll_copy_content(ctx, now, in.fd, tmp.fd(), src, dst, buf) != 0) return 0;
    const bool changed = source_changed(in.fd, before);
    if (changed && attempt < kSourceCopyRetries) {
      tmp.discard();
      continue;
    }
    attr.mtime = changed ? cdir_unfinished_mtime(st.mtime) : now.mtime;
    if (tmp.copy_target_xattrs() != 0) LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "xattr[%s] err: ", dst.c_str());
    if (os_meta_apply(os_meta_at{.fd = tmp.fd()}, attr, OS_META_ALL, dst.c_str()) != 0) log_set_attr_fail(dst);
    if (tmp.commit() != 0) {
      fail_rename(ctx, st, dst, fail_errno(ctx, dst.c_str()));
      return 0;
    }
    count_copy(ctx, st, src, changed);
    return 0;
  }
}

// A sparse local source towards a remote destination, whose new content
// starts empty: only the source's data ranges travel, and the destination
// gets the size at the end, so the holes stay holes on the daemon too.
int lr_copy_sparse(libcdir_ctx* ctx, const xfer_files& f, const mstat_item& st, const std::string& src,
                   const std::string& dst) {
  fd_guard in;
  in.fd = open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in.fd < 0) return fail_open_in(ctx, st, src);
  // The handle has recorded its own failure; the sink only reports it.
  const auto failed = [] {
    if (errno == 0) errno = EIO;
    return -1;
  };
  // A destination whose connection was made anew takes the rest as
  // written: the transfer starts again after this pass (vbfile_lost).
  const cdir_sparse_sink sink{[&](const char* p, int64_t n, int64_t off) -> int64_t {
                                const int64_t w = vbfile_pwrite(f.out, p, n, off);
                                return w == n || vbfile_lost(f.out) ? n : failed();
                              },
                              [&](int64_t len) {
                                return vbfile_set_size(f.out, len) == 0 || vbfile_lost(f.out) ? 0 : failed();
                              }};
  return cdir_copy_sparse_data(ctx, st, in.fd, static_cast<int64_t>(st.size), src, dst, *f.buf, sink);
}

// One attempt of a copy through the handles ends with kAttemptAgain when
// its source changed while it was read and what it wrote has been undone
// (a temporary removed; a file written in place is rewritten next time),
// and with kAttemptLost when the connection of a remote side broke and was
// made anew meanwhile: nothing of the attempt counts, the copy starts
// again.
constexpr int kAttemptAgain = 1;
constexpr int kAttemptLost = 2;
// The restarts of one file after lost connections.
constexpr int kLostCopyRetries = 16;

bool lost(const xfer_files& f) { return vbfile_lost(f.in) || vbfile_lost(f.out); }

// Opens the partial temporary `name` of a big file's destination on
// f.out, as a repair's temporary when `*block` (a clone of the old file)
// else empty; a partial left by an earlier copy of the same source is
// resumed instead and becomes the repair's basis: `*block` and `*dst_size`
// then describe it. A repair works on the context's own handles only
// (`serial`): elsewhere a resumed partial is written anew. 0, or -1
// (recorded).
int open_partial_out(libcdir_ctx* ctx, const xfer_files& f, const std::string& dst, const std::string& name,
                     bool serial, bool* block, int64_t* dst_size) {
  int64_t basis = 0;
  bool resumed = false;
  if (vbfile_open_write_partial(f.out, dst.c_str(), name, *block, &basis, &resumed) != 0) return -1;
  if (resumed && !(serial && f.out == ctx->dst.bfile.get() && cdir_bsync_usable(ctx))) {
    if (vbfile_set_size(f.out, 0) != 0) return -1;
    resumed = false;
    basis = 0;
  }
  if (resumed) {
    LOG2(LOG2_INFO, "cdir", "[%s] resumed from a partial of %lld bytes", cdir_pathzz_real(ctx, dst).c_str(),
         static_cast<long long>(basis));
  }
  if (*block || resumed) {
    *dst_size = basis;
    *block = basis > 0;
  }
  return 0;
}

// `serial`: on the command thread, whose handles a repair may use.
int handle_copy_attempt(libcdir_ctx* ctx, const xfer_files& f, const mstat_item& st, int64_t dst_size,
                        os_stat_attr attr, const std::string& src, const std::string& dst, bool last, bool serial) {
  if (vbfile_open_read(f.in, src.c_str()) != 0) {
    if (lost(f)) return kAttemptLost;
    LOG2(LOG2_ERR, "cdir", "i_open [%s] error: %s", cdir_pathzz_real(ctx, src).c_str(), verr2str(f.in->err.code));
    cdir_stat_i_fail(ctx, true, st.name.c_str());
    return -1;
  }
  // A stream or attribute is read whole from its file's entry: only plain
  // files are watched for changes.
  const bool watch = !is_composite(src);
  cdir_src_state before;
  if (watch && vbfile_src_state(f.in, &before) != 0) {
    if (lost(f)) return kAttemptLost;
    LOG2(LOG2_ERR, "cdir", "i_stat [%s] error: %s", cdir_pathzz_real(ctx, src).c_str(), errp_str(&f.in->err));
    cdir_stat_i_fail(ctx, true, st.name.c_str());
    vbfile_close(f.in, nullptr);
    return -1;
  }
  const mstat_item now = watch ? cdir_item_as_read(st, before) : st;
  const int64_t size = static_cast<int64_t>(now.size);
  const bool composite = is_composite(dst);
  bool block = ctx->mode == LIBCDIR_MODE_SYNC && dst_size != 0 && !composite;
  // What stood there was no file: there is nothing to repair.
  if ((ctx->direction & CDIR_DIR_L2R) == 0 && !composite && clear_non_regular(dst.c_str())) block = false;
  // A file's new content goes into a temporary (for a repair, one that
  // starts as a copy of the file); attributes are written where they are.
  const bool use_tmp = (ctx->inplace == 0 || cdir_keep_links_apart(ctx, st, dst)) && !composite;
  // A big file's temporary is partial: one left by an earlier copy of the
  // same source is the basis of a block repair.
  const bool partial = use_tmp && watch && cdir_partial_wanted(ctx, size);
  std::string partial_path;
  int opened = 0;
  if (partial) {
    const std::string name = cdir_partial_name(dst.c_str(), before);
    partial_path = cdir_partial_path(dst.c_str(), name);
    cdir_partial_drop_others(ctx, f.out, dst.c_str(), partial_path);
    opened = open_partial_out(ctx, f, dst, name, serial, &block, &dst_size);
  } else {
    opened = use_tmp ? vbfile_open_write_tmp(f.out, dst.c_str(), block) : vbfile_open_write(f.out, dst.c_str(), block);
  }
  if (opened != 0) {
    vbfile_close(f.in, nullptr);
    if (lost(f)) return kAttemptLost;
    LOG2(LOG2_ERR, "cdir", "o_open [%s] error: %s", cdir_pathzz_real(ctx, dst).c_str(), verr2str(f.out->err.code));
    note_dst_failure(ctx, dst, f.out->err.code);
    cdir_stat_o_fail(ctx, true, st.name.c_str());
    return -1;
  }
  int ret = 0;
  if (block) {
    ret = cdir_copy_block_sync(ctx, now, dst_size, src, dst);  // counts total_open itself
  } else {
    const bool sparse_push = ctx->direction == CDIR_DIR_L2R && !composite && (st.type & OS_TYPE_F_SPARSE) != 0;
    ret = sparse_push ? lr_copy_sparse(ctx, f, now, src, dst)
                      : cdir_copy_file_data_on(ctx, f.in, f.out, *f.buf, src, dst, 0, size, nullptr);
    // The last blocks' outcomes first: a file is done only once every
    // block is written.
    if (ret == 0 && vbfile_flush(f.out) != 0 && !lost(f)) {
      LOG2(LOG2_ERR, "cdir", "o_write [%s] error: %s", cdir_pathzz_real(ctx, dst).c_str(), errp_str(&f.out->err));
      note_dst_failure(ctx, dst, f.out->err.code);
      cdir_stat_o_fail(ctx, true, st.name.c_str());
      ret = -1;
    }
  }
  bool changed = false;
  if (ret == 0 && watch) {
    cdir_src_state after;
    changed = vbfile_src_state(f.in, &after) != 0 || !cdir_src_state_same(before, after);
  }
  vbfile_close(f.in, nullptr);
  if (lost(f) || (changed && !last)) {
    vbfile_close(f.out, nullptr);
    // What it holds mixes two versions of a source that is gone; one whose
    // connection was lost stays, for the attempt after the reconnect.
    if (partial && !lost(f)) vbfile_remove_partial(f.out, partial_path);
    return lost(f) ? kAttemptLost : kAttemptAgain;
  }
  attr.link = str_unescape(attr.link);
  attr.mtime = changed ? cdir_unfinished_mtime(st.mtime) : now.mtime;
  if (changed) cdir_src_changed_fail(ctx, cdir_pathzz_real(ctx, src), true, st.name.c_str());
  if (composite) {
    vbfile_close(f.out, nullptr);
  } else if (ret != 0 && use_tmp) {
    vbfile_close(f.out, nullptr);  // removes the temporary; a partial one stays for the next run
  } else if (ret != 0) {
    attr.mtime = cdir_unfinished_mtime(st.mtime);
    vbfile_close(f.out, &attr);
  } else if (vbfile_commit(f.out, attr) != 0) {
    if (lost(f)) {
      // Its outcome went with the connection: the copy is made again.
      if (block) ctx->stat.total_open -= 1;  // the repair counted itself
      return kAttemptLost;
    }
    fail_rename(ctx, st, dst, f.out->err.code);
  }
  if (ret == 0 && !block && !changed) ctx->stat.total_open += 1;
  return 0;
}

// Any direction, through the two file-data handles. A source that changed
// while it was read is copied again; a destination written in place is
// then rewritten whole.
int handle_copy_file(libcdir_ctx* ctx, const xfer_files& f, const mstat_item& st, int64_t dst_size,
                     const os_stat_attr& attr, const std::string& src, const std::string& dst, bool serial) {
  // The same rule as the attempt's: what does not go through a temporary
  // is written where it stands.
  const bool in_place = (ctx->inplace != 0 && !cdir_keep_links_apart(ctx, st, dst)) || is_composite(dst);
  for (int attempt = 0, restarts = 0;;) {
    const int ret = handle_copy_attempt(ctx, f, st, dst_size, attr, src, dst, attempt >= kSourceCopyRetries, serial);
    if (ret == kAttemptLost) {
      LOG2(LOG2_INFO, "cdir", "[%s] connection made anew: the copy starts again", cdir_pathzz_real(ctx, dst).c_str());
      if (cdir_need_exit(ctx)) return -1;
      // A file that breaks every connection it goes over fails at last.
      if (++restarts > kLostCopyRetries) {
        cdir_verr_check(ctx, VERR_NET_CONN_RESET_NET, cdir_pathzz_real(ctx, dst));
        cdir_stat_o_fail(ctx, true, st.name.c_str());
        return -1;
      }
      continue;
    }
    if (ret != kAttemptAgain) return ret;
    ++attempt;
    if (in_place) dst_size = 0;
  }
}

}  // namespace

int64_t cdir_pwrite_all(int fd, const char* buf, int64_t len, int64_t off) {
  int64_t done = 0;
  while (done < len) {
    const ssize_t w = pwrite(fd, buf + done, static_cast<size_t>(len - done), off + done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (w == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += w;
  }
  return done;
}

int cdir_copy_block_sync(libcdir_ctx* ctx, const mstat_item& st, int64_t dst_size, const std::string& src,
                         const std::string& dst) {
  // The run's block-sync context; a context assembled without one (a
  // single repair) gets a temporary one.
  std::unique_ptr<cdir_bsync, void (*)(cdir_bsync*)> temporary(nullptr, cdir_bsync_exit);
  cdir_bsync* bs = ctx->bsync.get();
  if (bs == nullptr) {
    temporary.reset(cdir_bsync_init(ctx));
    bs = temporary.get();
  }
  return cdir_sync_file(ctx, bs, src, dst, static_cast<int64_t>(st.size), dst_size);
}

namespace {

// True when the transfer is a full copy that touches nothing but its own
// two files: such transfers may run side by side (a remote side through
// each worker's own handles and connections).
bool is_independent(const libcdir_ctx* ctx, const mstat_item& st, int64_t dst_size, const std::string& dst) {
  if (ctx->max_rate > 0 || is_composite(dst)) return false;
  // A partial an earlier run left is resumed by a repair.
  if (ctx->partials.has_any(dst.c_str())) return false;
  const bool block = ctx->mode == LIBCDIR_MODE_SYNC && dst_size != 0 && (st.type & OS_TYPE_F_LINK) == 0 &&
                     st.size != 0;
  return !block;
}

// `serial`: on the command thread, whose handles a repair may use.
int copy_sync_file(libcdir_ctx* ctx, const xfer_files& f, const mstat_item& st, int64_t dst_size,
                   const std::string& src, const std::string& dst, bool dst_new, bool serial) {
  const os_stat_attr attr = cdir_stat_attr(ctx, st);
  const uint32_t kind = st.type & OS_TYPE_MASK;
  const bool composite = is_composite(dst);
  // A file the destination lacked needs no look at what stands there: its
  // copy never replaces anything. A big file goes through its partial
  // temporary instead, which a killed copy leaves for the next run.
  const bool is_new = ctx->direction == CDIR_DIR_L2L && !composite && kind == OS_TYPE_FILE &&
                      (st.type & OS_TYPE_F_LINK) == 0 && st.size != 0 && dst_new &&
                      !cdir_partial_wanted(ctx, static_cast<int64_t>(st.size));
  // A copy never removes a directory to put a file in its place.
  if (!is_new && (ctx->direction & CDIR_DIR_L2R) == 0 && cdir_copy_meets_local_dir(ctx, st, dst)) return -1;
  if (!composite && (st.type & OS_TYPE_F_LINK) != 0) return create_from_attr(ctx, f, st, attr, dst);
  if (!composite && kind == OS_TYPE_OTHER && ctx->direction == CDIR_DIR_L2L) {
    return create_special(ctx, st, attr, src, dst);
  }
  if (st.size == 0) return create_from_attr(ctx, f, st, attr, dst);
  const bool block = ctx->mode == LIBCDIR_MODE_SYNC && dst_size != 0 && !is_composite(dst);
  if (ctx->direction == CDIR_DIR_L2L && !composite && !block) {
    const int ret = ll_copy_file(ctx, st, attr, src, dst, *f.buf, is_new, serial);
    if (ret != kResumeRepair) return ret;
  }
  return handle_copy_file(ctx, f, st, dst_size, attr, src, dst, serial);
}

xfer_files ctx_files(libcdir_ctx* ctx) { return xfer_files{ctx->src.bfile.get(), ctx->dst.bfile.get(), &ctx->cbuf}; }

// A copy-crew worker's handles and buffer: the context's own for the owner
// (worker 0) while both sides are local; a remote side's helper gets
// handles of its own, with their own client contexts, at its first
// transfer. Null handles when they cannot be made (a daemon at its limit
// of sessions, say): the helper then copies nothing for the rest of the
// run and its jobs go back to the command thread.
xfer_files crew_files(libcdir_ctx* ctx, uint32_t worker) {
  raw_buf* buf = &ctx->crew_bufs[worker];
  if (buf->size() < static_cast<size_t>(ctx->bs)) buf->resize(static_cast<size_t>(ctx->bs));
  if (worker == 0 || ctx->direction == CDIR_DIR_L2L) return xfer_files{ctx->src.bfile.get(), ctx->dst.bfile.get(), buf};
  cdir_crew_handles& own = ctx->crew_handles[worker];
  if (own.unavailable) return xfer_files{nullptr, nullptr, buf};
  for (auto [side, slot] : {std::pair{&ctx->src, &own.src}, std::pair{&ctx->dst, &own.dst}}) {
    if (*slot != nullptr) continue;
    errp e;
    cdir_owned<vbfile> h(vbfile_init_more(ctx, *side, &e));
    if (h == nullptr) {
      LOG2(LOG2_WARN, "cdir", "vbfile_init [%s] error: %s (copy helper %u left idle)", cdir_side_shown(*side).c_str(), errp_str(&e),
           worker);
      own.unavailable = true;
      return xfer_files{nullptr, nullptr, buf};
    }
    *slot = std::move(h);
  }
  return xfer_files{own.src.get(), own.dst.get(), buf};
}

}  // namespace

int cdir_copy_sync_file2(libcdir_ctx* ctx, const mstat_item& st, int64_t dst_size, const std::string& src,
                         const std::string& dst) {
  return copy_sync_file(ctx, ctx_files(ctx), st, dst_size, src, dst, false, true);
}

void cdir_copy_sync_jobs(libcdir_ctx* ctx, std::vector<cdir_copy_job>* jobs) {
  // Independent jobs first, side by side on the crew (each worker with its
  // own fallback buffer); then the others in order on this thread, so that
  // streams and attributes find their file and block repairs have the
  // context's buffers and pool to themselves.
  std::vector<cdir_copy_job*> shared;
  std::vector<cdir_copy_job*> serial;
  for (cdir_copy_job& job : *jobs) {
    const bool independent = ctx->crew != nullptr && is_independent(ctx, *job.item, job.dst_size, job.dst);
    (independent ? shared : serial).push_back(&job);
  }
  if (shared.size() > 1) {
    ctx->crew_bufs.resize(ctx->crew->helpers() + 1);
    std::mutex left_mu;
    std::vector<cdir_copy_job*> left;  // jobs of helpers without handles
    ctx->crew->run(
        shared.size(),
        [&](size_t i, uint32_t worker) {
          cdir_copy_job* job = shared[i];
          const xfer_files f = crew_files(ctx, worker);
          if (f.in == nullptr || f.out == nullptr) {
            const std::lock_guard<std::mutex> hold(left_mu);
            left.push_back(job);
            return;
          }
          copy_sync_file(ctx, f, *job->item, job->dst_size, job->src, job->dst, job->dst_new, worker == 0);
        },
        [ctx] { return !cdir_need_exit(ctx); });
    serial.insert(serial.begin(), left.begin(), left.end());
  } else if (shared.size() == 1) {
    serial.insert(serial.begin(), shared.front());
  }
  for (const cdir_copy_job* job : serial) {
    if (cdir_need_exit(ctx)) return;
    copy_sync_file(ctx, ctx_files(ctx), *job->item, job->dst_size, job->src, job->dst, job->dst_new, true);
  }
}
