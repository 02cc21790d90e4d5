// File-data handle of one side over the local file layer; a remote side's
// operations go to endpoint_bfile_remote.cpp.
#include "libcdir/endpoint_bfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_src_change.h"
#include "libcdir/endpoint.h"
#include "libcdir/endpoint_bfile_remote.h"
#include "libcdir/endpoint_remote.h"
#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libpal/hash/file_hash.h"
#include "libpal/os/data_range.h"
#include "libpal/os/entry.h"
#include "libpal/os/xattr.h"
#include "libpal/string/str_escape.h"
#include "libpal/utils/thread_pool.h"
#include "libpal/vfile/os_file.h"
#include "libqvsd/vozo_cli_file.h"

namespace {

// Records the current OS error on `path` (default: the open file's) in the
// engine and returns -1.
int record_errno(vbfile* h, const char* path = nullptr) {
  // Saved first, because the calls below may change errno before its text and code are taken from
  // it.
  const int saved = errno;
  const int32_t code = os_verr_get(saved);
  char text[256];
  ERRP_SET(&h->err, code, "%s", os_errno_str(saved, text, sizeof text));
  cdir_verr_check(h->ctx, code, path != nullptr ? path : h->path.c_str());
  return -1;
}

// Closing first drops whatever the handle still holds, a temporary included, and clears h->path.
// That is why the failure below names `path` itself. The assignment to h->path stops at the first
// NUL, so for "d/f\0X\0name\0\0" the handle keeps only "d/f".
int open_file(vbfile* h, const char* path, uint32_t flags) {
  vbfile_close(h, nullptr);
  h->file = os_file_open(path, flags);
  if (h->file == nullptr) return record_errno(h, path);
  h->path = path;
  return 0;
}

}  // namespace

vbfile* vbfile_init_imp(libcdir_ctx* ctx, const char* url, uint8_t is_local, std::unique_ptr<vozo_cli> cli,
                        errp* e) {
  // A remote handle gets no pool, as the daemon does its hashing. With a null `cli` nothing is set
  // in `e` here: the callers below hand the same `e` to the function that makes the connection.
  if (is_local == 0) {
    if (cli == nullptr) return nullptr;
    auto* h = new vbfile;
    h->is_local = 0;
    h->ctx = ctx;
    h->url = url;
    // The handle keeps pointers into `ctx` (these two stop flags and h->ctx), so the context has
    // to outlive it.
    h->remote.watch(&ctx->user_stop, &ctx->error_stop);
    h->remote.set_reconnect_ms(ctx->reconnect_ms);
    h->remote.reset(std::move(cli));
    return h;
  }
  thread_pool_param pp;
  pp.name = "cdir_hash_thread_pool";
  // The pool comes before the handle, so a failure here has nothing else to free.
  thread_pool* pool = thread_pool_init(pp);
  if (pool == nullptr) {
    LOG2(LOG2_ERR, "cdir", "thread_pool_init failed\n");
    ERRP_SET(e, VERR_GENERAL_FAILURE, "thread_pool_init failed");
    return nullptr;
  }
  auto* h = new vbfile;
  h->is_local = is_local;
  h->ctx = ctx;
  h->url = url;
  h->pool = pool;
  return h;
}

vbfile* vbfile_init(libcdir_ctx* ctx, const char* url, errp* e) {
  if (std::string_view(url).find("://") == std::string_view::npos) return vbfile_init_imp(ctx, url, 1, nullptr, e);
  return vbfile_init_imp(ctx, url, 0, vozo_conn_init(ctx, url, nullptr, e), e);
}

// Here the side's own flag decides, not the text. A remote side is opened by its resolved URL, a
// local one by the text as given.
vbfile* vbfile_init_side(libcdir_ctx* ctx, cdir_side* side, errp* e) {
  if (side->is_local != 0) return vbfile_init_imp(ctx, side->url.c_str(), 1, nullptr, e);
  return vbfile_init_imp(ctx, side->url_resolved.c_str(), 0, endpoint_remote_take(ctx, side, e), e);
}

vbfile* vbfile_init_more(libcdir_ctx* ctx, const cdir_side& side, errp* e) {
  if (side.is_local != 0) return vbfile_init_imp(ctx, side.url.c_str(), 1, nullptr, e);
  const char* url = side.url_resolved.c_str();
  // A helper goes without rather than wait for room on a full daemon.
  return vbfile_init_imp(ctx, url, 0, vozo_conn_try(ctx, url, side.bs_share, e), e);
}

namespace {

// The multi-part form of a path given as a plain path or already as one.
std::string zz_of(const char* path) {
  // Copying stops at the first NUL, so a multi-part name is cut to its first part. Two NULs then
  // end that part and the list: "d/f" becomes the 5 bytes "d/f\0\0".
  std::string zz = path;
  zz.append(2, '\0');
  return zz;
}

// The length of a multi-part name up to and including its empty end part.
size_t zz_len(const char* p) {
  // The name must end in an empty part, since the loop steps over each NUL to look at the byte
  // behind it. For "d/f\0\0" n goes from 0 to 4, finds the empty part there, and the result is 5;
  // for "d/f\0X\0name\0\0" it goes 4, 6, 11 and gives 12.
  size_t n = 0;
  while (p[n] != '\0') n += std::string_view(p + n).size() + 1;
  return n + 1;
}

}  // namespace

int vbfile_open_read(vbfile* h, const char* path) {
  // The length is passed explicitly because a string built from the bare pointer would lose the
  // parts behind the first NUL.
  if (h->is_local == 0) return rbfile_open(h, std::string(path, zz_len(path)), VBFILE_READ_FLAGS, false);
  return open_file(h, path, VBFILE_READ_FLAGS);
}

int vbfile_open_write(vbfile* h, const char* path, bool keep) {
  const uint32_t flags = keep ? VBFILE_WRITE_KEEP_FLAGS : VBFILE_WRITE_FLAGS;
  // The last argument marks the file as no temporary, which lets rbfile_close send metadata for
  // it; for a temporary that function leaves the metadata out.
  if (h->is_local == 0) return rbfile_open(h, std::string(path, zz_len(path)), flags | VOZO_OPEN_INPLACE, false);
  return open_file(h, path, flags);
}

namespace {

// Opens the made temporary through the file layer. A clone is not opened
// in sparse mode: its close would sync the whole copy to the disk, where
// only the rewritten ranges are new.
int open_tmp_file(vbfile* h, bool clone) {
  // Leaving sparse mode out also steers vbfile_pwrite, which tells a clone or a resumed partial
  // from a fresh temporary by this mode.
  const uint32_t flags = clone ? VBFILE_WRITE_KEEP_FLAGS & ~OS_FILE_SPARSE : VBFILE_WRITE_FLAGS;
  std::string zz = h->tmp->path();  // the file layer takes a multi-part name
  zz.append(2, '\0');
  h->file = os_file_open(zz.c_str(), flags);
  if (h->file == nullptr) return record_errno(h);
  // From here on h->path names the temporary, no longer the target. vbfile_commit relies on this
  // when it sets metadata before the rename.
  h->path = h->tmp->path();
  return 0;
}

// Makes a repair's deferred temporary before its first change.
int make_deferred(vbfile* h) {
  // Called ahead of every local write or size change; it does work only while the temporary is
  // still deferred.
  if (!h->tmp || !h->tmp->deferred()) return 0;
  int64_t copied = 0;
  if (h->tmp->make_clone(&copied) != 0) return record_errno(h);
  if (copied > 0) LOG2(LOG2_DBG, "cdir", "[%s] copied=%lld", h->path.c_str(), static_cast<long long>(copied));
  return open_tmp_file(h, true);
}

}  // namespace

int vbfile_open_write_tmp(vbfile* h, const char* path, bool clone) {
  if (h->is_local == 0) return rbfile_open(h, zz_of(path), clone ? VBFILE_WRITE_KEEP_FLAGS : VBFILE_WRITE_FLAGS, true);
  vbfile_close(h, nullptr);
  h->tmp = std::make_unique<os_tmp_file>();
  if (!clone) {
    if (h->tmp->create(path) != 0) return record_errno(h);
    return open_tmp_file(h, false);
  }
  // A repair reads and hashes the old file; its temporary is made at the
  // first change, so that a file found equal is never copied.
  if (h->tmp->defer_clone(path) != 0) return record_errno(h);
  // Until the first change h->file stays null and this old file serves both vbfile_pread and the
  // hashing.
  h->base = os_file_open(path, VBFILE_READ_FLAGS);
  if (h->base == nullptr) return record_errno(h, path);
  // While the temporary is deferred, h->path is the target itself, so a commit without changes
  // puts the metadata on the old file.
  h->path = path;
  return 0;
}

int vbfile_open_write_partial(vbfile* h, const char* path, const std::string& partial, bool clone, int64_t* basis,
                              bool* resumed) {
  *basis = 0;
  *resumed = false;
  if (h->is_local == 0) return rbfile_open_partial(h, zz_of(path), partial, clone, basis, resumed);
  vbfile_close(h, nullptr);
  h->tmp = std::make_unique<os_tmp_file>();
  // Negative is an error and 1 a partial opened with its content; otherwise the temporary has
  // still to be made.
  const int found = h->tmp->resume(path, partial);
  if (found < 0) return record_errno(h);
  if (found == 1) {
    struct stat sb {};
    if (fstat(h->tmp->fd(), &sb) != 0) return record_errno(h);
    *basis = sb.st_size;
    *resumed = true;
    // True although nothing is cloned: the flags for a new temporary would truncate the content
    // just found.
    return open_tmp_file(h, true);
  }
  // Without a clone there is no old content to start from, so *basis stays 0 and no base file is
  // opened.
  if (!clone) return h->tmp->make() != 0 ? record_errno(h) : open_tmp_file(h, false);
  h->tmp->defer();
  h->base = os_file_open(path, VBFILE_READ_FLAGS);
  if (h->base == nullptr) return record_errno(h, path);
  h->path = path;
  struct stat sb {};
  // If the size cannot be read, *basis stays 0 and the open still succeeds.
  if (stat(path, &sb) == 0) *basis = sb.st_size;
  return 0;
}

int vbfile_remove_partial(vbfile* h, const std::string& path) {
  if (h->is_local == 0) return rbfile_remove_partial(h, path);
  std::string zz = path;
  zz.append(2, '\0');
  // A partial that is already gone counts as removed, so the call can be repeated.
  if (os_remove_entry(zz.c_str(), 0) == 0 || errno == ENOENT) return 0;
  // The reason goes into h->err only; cdir_verr_check is not called, so a leftover partial does
  // not count against the run.
  const int saved = errno;
  char text[256];
  ERRP_SET(&h->err, os_verr_get(saved), "%s", os_errno_str(saved, text, sizeof text));
  return -1;
}

int64_t vbfile_pread(vbfile* h, void* buf, int64_t len, int64_t off) {
  if (h->is_local == 0) return rbfile_pread(h, buf, len, off);
  os_file* from = h->file != nullptr ? h->file : h->base;  // the old file until the first change
  PL_CHK_ASSERT(from != nullptr, -1);
  int64_t n = os_file_pread(from, buf, len, off);
  return n < 0 ? record_errno(h) : n;
}

int64_t vbfile_pwrite(vbfile* h, const void* buf, int64_t len, int64_t off) {
  if (h->is_local == 0) return rbfile_pwrite(h, buf, len, off);
  // Has to come before the assertion: in a repair h->file is null until this makes the clone and
  // opens it.
  if (make_deferred(h) != 0) return -1;
  PL_CHK_ASSERT(h->file != nullptr, -1);
  if (h->tmp && !h->file->sparse) {
    // A repair's clone (not in sparse mode, see open_tmp_file): its zeros,
    // a source's grown tail hole among them, still take no room.
    if (os_pwrite_holes_past_end(h->tmp->fd(), buf, static_cast<size_t>(len), off) != 0) return record_errno(h);
    // The helper reports only success or failure, so success stands for the whole length.
    return len;
  }
  int64_t n = os_file_pwrit(h->file, buf, len, off);
  return n < 0 ? record_errno(h) : n;
}

int vbfile_flush(vbfile* h) {
  if (h->is_local == 0) return rbfile_flush(h);
  return 0;
}

int vbfile_set_size(vbfile* h, int64_t size) {
  if (h->is_local == 0) return rbfile_set_size(h, size);
  // Any call makes the deferred copy, even one with the size the file already has.
  if (make_deferred(h) != 0) return -1;
  PL_CHK_ASSERT(h->file != nullptr, -1);
  if (!os_file_ftruncate(h->file, size)) return record_errno(h);
  // In sparse mode the close truncates to the logical size: it must follow.
  if (h->file->sparse) h->file->size = size;
  return 0;
}

int vbfile_create_file_or_dir(vbfile* h, const char* path_zz, const os_stat_attr& attr) {
  if (h->is_local == 0) return rbfile_create_file_or_dir(h, std::string(path_zz, zz_len(path_zz)), attr);
  // Un-escaped in a copy, so the caller's `attr` keeps its escaped link text.
  os_stat_attr rec = attr;
  rec.link = str_unescape(attr.link);
  return os_create_entry(path_zz, rec) == 0 ? 0 : record_errno(h, path_zz);
}

int vbfile_lutime_later(vbfile* h, const char* path, int64_t atime, int64_t mtime) {
  if (h->is_local == 0) return rbfile_lutime_later(h, path, atime, mtime);
  return vbfile_lutime(h, path, atime, mtime);
}

void vbfile_lutime_settle(vbfile* h) {
  if (h->is_local == 0) rbfile_lutime_settle(h);
}

int vbfile_lutime(vbfile* h, const char* path, int64_t atime, int64_t mtime) {
  if (h->is_local == 0) return rbfile_lutime(h, path, atime, mtime);
  // Index 0 is the access time and 1 the modification time, in whole seconds; what lies below a
  // second is set to zero.
  std::array<os_time, 2> times{};
  times[0].sec = atime;
  times[1].sec = mtime;
  return os_lutime(path, times) == 0 ? 0 : record_errno(h, path);
}

int vbfile_set_meta(vbfile* h, const char* path, const os_stat_attr& attr, uint32_t what) {
  // `what` has no effect on a remote side, which gets all of `attr`.
  if (h->is_local == 0) return rbfile_set_meta(h, path, attr);
  return os_meta_apply(os_meta_at{.name = path}, attr, what, path) == 0 ? 0 : record_errno(h, path);
}

int vbfile_lstat(vbfile* h, const char* path, os_dirent* out) {
  if (h->is_local == 0) return rbfile_lstat(h, path, out);
  if (os_ldirent(path, 0, out) == 0) return 0;
  const int saved = errno;
  char text[256];
  ERRP_SET(&h->err, os_verr_get(saved), "%s", os_errno_str(saved, text, sizeof text));
  return -1;
}

int vbfile_src_state(vbfile* h, cdir_src_state* out) {
  if (h->is_local == 0) return rbfile_src_state(h, out);
  // The handle value is the descriptor plus one, with 0 for none: 8 means descriptor 7.
  const os_file_handle_t fd = os_file_handle(h->file);
  if (fd != 0 && cdir_src_state_fd(static_cast<int>(fd - 1), out)) return 0;
  // Without a handle no system call has failed and errno means nothing, so EBADF is given instead.
  const int saved = fd != 0 ? errno : EBADF;
  char text[256];
  ERRP_SET(&h->err, os_verr_get(saved), "%s", os_errno_str(saved, text, sizeof text));
  return -1;
}

int vbfile_xattr_info(vbfile* h, const char* path, uint32_t ls_flags, std::string* list) {
  if (h->is_local == 0) return rbfile_xattr_info(h, path, ls_flags, list);
  *list = os_get_file_xattr_info(path, os_xattr_list_of_ls(ls_flags));
  return 0;
}

int vbfile_mkdirs(vbfile* h, const char* path) {
  if (h->is_local == 0) return rbfile_mkdirs(h, path);
  return os_mkdir_p(path) == 0 ? 0 : record_errno(h, path);
}

int vbfile_hash_init(vbfile* h, file_hash_param param) {
  if (h->is_local == 0) return rbfile_hash_init(h, param);
  PL_CHK_ASSERT(h->file != nullptr || h->base != nullptr, -1);
  file_hash_close(h->hash);
  // The old file is preferred even after the clone exists, so digests keep describing the old
  // content whatever has been written since. A resumed partial has no base and is hashed itself.
  param.user = h->base != nullptr ? h->base : h->file;
  param.read = nullptr;
  param.pool = h->pool;
  // Assigned even when it fails, so h->hash never keeps pointing at the state closed above.
  h->hash = file_hash_open(&param, &h->err);
  if (h->hash == nullptr) {
    cdir_verr_check(h->ctx, h->err.code);
    return -1;
  }
  return 0;
}

int vbfile_hash_block(vbfile* h, int64_t off, uint32_t len) {
  if (h->is_local == 0) return rbfile_hash_block(h, off, len);
  PL_CHK_ASSERT(h->hash != nullptr, -1);
  if (file_hash_cal(h->hash, off, len) != 0) {
    // file_hash_cal takes no error object; the code is read from h->err, whose address
    // file_hash_open was given.
    cdir_verr_check(h->ctx, h->err.code);
    return -1;
  }
  return 0;
}

void vbfile_hash_ahead(vbfile* h, int64_t off, int64_t len, uint32_t chunk) {
  if (h->is_local == 0) rbfile_hash_ahead(h, off, len, chunk);
}

int vbfile_hash_records(vbfile* h, char* buf, size_t len) {
  // The remote form hands out the list that came with the last range's answer, once, and asks the
  // daemon only when there is none.
  if (h->is_local == 0) return rbfile_hash_records(h, buf, len);
  PL_CHK_ASSERT(h->hash != nullptr, -1);
  return file_hash_get_records(h->hash, buf, len);
}

int vbfile_hash_state(vbfile* h, char* buf, size_t len) {
  if (h->is_local == 0) return rbfile_hash_state(h, buf, len);
  PL_CHK_ASSERT(h->hash != nullptr, -1);
  return file_hash_get_ctx(h->hash, buf, len);
}

int vbfile_block_exchange(vbfile* h, const void* in, size_t in_len, void* out, size_t out_len) {
  if (h->is_local == 0) return rbfile_block_exchange(h, in, in_len, out, out_len);
  return 0;
}

namespace {

void close_hash(vbfile* h) {
  // The hash state reads through h->base or h->file, so it is closed before either of them.
  file_hash_close(h->hash);
  h->hash = nullptr;
  if (h->base != nullptr) os_file_close(h->base);
  h->base = nullptr;
}

}  // namespace

int vbfile_close(vbfile* h, const os_stat_attr* attr) {
  if (h->is_local == 0) return rbfile_close(h, attr);
  close_hash(h);
  // With no file open `attr` is not applied; this covers an untouched repair as well as a handle
  // with nothing open.
  if (h->file == nullptr) {
    h->tmp.reset();  // a deferred temporary: nothing was made
    h->path.clear();
    return 0;
  }
  // Closed before the metadata is set, since the truncation at a sparse file's close can move the
  // modification time.
  os_file_close(h->file);
  h->file = nullptr;
  int ret = 0;
  // `attr` is ignored for a temporary: dropping it here is what leaves the old file as it was.
  if (h->tmp) {
    h->tmp.reset();
  } else if (attr != nullptr && os_set_file_lstat(h->path.c_str(), *attr) != 0) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "set_lstat[%s] err: ", h->path.c_str());
    ret = -1;
  }
  h->path.clear();
  return ret;
}

int vbfile_commit(vbfile* h, const os_stat_attr& attr) {
  if (h->is_local == 0) return rbfile_commit(h, attr);
  if (!h->tmp) return vbfile_close(h, &attr);
  if (h->tmp->deferred()) {
    // Nothing changed: the old file is current and gets the metadata.
    close_hash(h);
    h->tmp.reset();
    const std::string path = std::move(h->path);
    h->path.clear();
    return os_set_file_lstat(path.c_str(), attr) == 0 ? 0 : record_errno(h, path.c_str());
  }
  close_hash(h);
  // Held by a local from here on, so a return before the rename lets go of the temporary and the
  // handle is ready for its next open.
  std::unique_ptr<os_tmp_file> tmp = std::move(h->tmp);
  // A failed close may mean data that never reached the file, so it must stop the rename.
  const bool closed = h->file == nullptr || os_file_close(h->file);
  h->file = nullptr;
  const std::string path = std::move(h->path);
  h->path.clear();
  if (!closed) return record_errno(h);
  if (tmp->copy_target_xattrs() != 0) LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "xattr[%s] err: ", path.c_str());
  // `path` is still the temporary's name, so the new file has its metadata before it appears under
  // the target name.
  if (os_set_file_lstat(path.c_str(), attr) != 0) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "set_lstat[%s] err: ", path.c_str());
  }
  // Last, because it replaces the old file; each earlier failure return leaves that one in place.
  return tmp->commit() == 0 ? 0 : record_errno(h);
}

bool vbfile_lost(const vbfile* h) { return h != nullptr && h->is_local == 0 && h->rlost; }

void vbfile_interrupt(vbfile* h) {
  if (h->is_local == 0) h->remote.interrupt();
}

void vbfile_exit(vbfile* h) {
  if (h == nullptr) return;
  LOG2(LOG2_DBG, "cdir", "==>");
  thread_ctx_exit(h->pool);
  h->pool = nullptr;
  // An interrupted remote handle skips the close, which would be one more exchange with the
  // daemon; its open file belongs to the client context and is freed with it.
  if (h->is_local != 0 || !h->remote.interrupted()) vbfile_close(h, nullptr);
  delete h;  // a remote handle's client context goes with it
}
