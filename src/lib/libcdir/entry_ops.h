// Single-entry operations of the copy and the sync: entry paths (composite
// stream/ACL names), the metadata applied to created entries, creating a
// local directory or file, writing a small local file, reading a small
// local file into Base64 for a batch, setting a finished directory's times,
// and copying one file's data through the two sides' file-data handles with
// the rate limit.
//
// Paths: a "zz path" is a std::string holding the path's NUL-separated
// parts and ending with an empty part (two NULs), as cdir_path_build makes
// it; a plain path "d/f" is "d/f\0\0", an extended attribute "d/f\0X\0a\0\0".
// `.c_str()` of a plain zz path is the plain path.
//
// Every operation counts its outcome (cdir_stat.h) and records failures
// with cdir_verr_check. The copy buffer `cbuf` and the batch output buffer
// `obuf` of the context are used, so the operations run on one thread at a
// time (the command-queue thread, or the single-file thread).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "libpal/basic/raw_buf.h"
#include "libpal/os/entry.h"

struct libcdir_ctx;
struct mstat_item;
struct rdir_stat;
struct vbfile;

// Longest path, in bytes with its terminating NUL.
inline constexpr size_t CDIR_ENTRY_PATH_MAX = 4096;

// The zz path of entry `name` in `dir`. `name` is a composite name with its
// parts NUL-separated (un-escaped; trailing empty parts optional). With
// enumeration bits 0x2/0x4: kind "S" gives the component "<name>:<stream>",
// anything else (attributes "X" and "P", ACLs "A") the name's parts as they
// are, which the file layer and the daemon take as the attribute or ACL of
// the entry; without them the name is used unchanged. 0, or -1 when the path would
// exceed CDIR_ENTRY_PATH_MAX.
int cdir_path_build(libcdir_ctx* ctx, std::string* out, std::string_view dir, std::string_view name);

// The display text of a composite name or zz path for logs and traces:
// kind "A" "<name>:$ACL", kind "S" "<name><stream>", another kind
// "<name>:<attribute>" (a directory's own "dir/." as "dir"), a plain name
// its first part. A name without any part logs "invalid type [%s] ret=%d" and is
// given back as it is.
std::string cdir_pathzz_real(libcdir_ctx* ctx, std::string_view name);

// The metadata to apply for a source entry: its type, permissions, owner and
// times, with the destination's default owner (need_posix_id) and default
// modes (need_posix_mode) for an ordinary (non hard-link) entry. The link
// text stays as the listing carries it (escaped).
os_stat_attr cdir_stat_attr(libcdir_ctx* ctx, const mstat_item& st);

// Creates the local directory `path` (zz path) with the source's metadata,
// parents included. 0; -1 when something already exists there (nothing
// recorded); or the failure code (recorded).
int cdir_l_create_dir(libcdir_ctx* ctx, const mstat_item& st, const std::string& path);

// Creates the empty local file `path` with the source's metadata. 0, or -1
// (o_fail_count, recorded).
int cdir_create_file(libcdir_ctx* ctx, const mstat_item& st, const std::string& path);

// Whether the new content of `st` must not be written into the destination
// file `path` (zz form) even with flag inplace: the run keeps hard links
// and that file has further names (the destination's listing said so, or a
// local file says so now), which the source may no longer link to it. It
// is replaced through a temporary; the names that still belong are linked
// to the new file by the hard-link step.
bool cdir_keep_links_apart(const libcdir_ctx* ctx, const mstat_item& st, const std::string& path);

// Removes the plain local path `path` (zz form) when it is a file with
// further names: an entry made from its metadata alone (an empty file)
// must not truncate, nor give its metadata to, the file those names share,
// just as a written file's temporary leaves them alone.
void cdir_unshare_local(const std::string& path);

// Writes `len` bytes of `data` as the local file `path` (created or
// truncated) and applies the source's metadata. A plain file is written
// into a temporary that replaces it only when complete (flag inplace: into
// the file itself). A failed write is counted and recorded, and still gives
// 0 (the old file kept); a failed open gives -1. Counts total_open and
// total_write.
int cdir_write_file(libcdir_ctx* ctx, const mstat_item& st, const std::string& path, const void* data,
                    int64_t len);

// How a small file's read went: the modification time (seconds) of the
// state it was read under, whether the file kept changing while it was
// read (cdir_src_change.h; then already counted and warned about), and
// whether it has grown past what a batch line carries (nothing useful
// read; it is to be copied another way).
struct cdir_small_read {
  int64_t mtime = 0;
  bool changed = false;
  bool grown = false;
};

// Reads up to `len` bytes of the local file `path` into the copy buffer and
// leaves their standard Base64 text, NUL-terminated, in ctx->obuf. The bytes
// read, or a negative failure (i_fail_count, recorded). Counts total_open
// and total_read. With `read`, a plain file is read whole as it is when
// opened (`len` aside), again when it changed meanwhile, and `read` says
// how that went.
int64_t cdir_read_local_mfile_base64(libcdir_ctx* ctx, const std::string& path, int64_t len,
                                     cdir_small_read* read = nullptr);

// Sets the access and modification times of the destination directory that
// corresponds to the walk record `item` (destination root joined with the
// item's path below the source root); the root gets the source root's
// times. An item without times is left alone. 0, or the failure (recorded).
int cdir_l_touch_dir(libcdir_ctx* ctx, const rdir_stat& item);

// Copies `size` bytes at `off` from the file open on the source's file-data
// handle to the one open on the destination's, in blocks of `bs`, with the
// rate limit and (trace bit debug) a speed counter. `src`/`dst` are zz
// paths for the log lines. `read_counter` (may be null) receives the bytes
// read. 0, or -1 after a failure (counted) or a stop.
int cdir_copy_file_data(libcdir_ctx* ctx, const std::string& src, const std::string& dst, int64_t off,
                        int64_t size, int64_t* read_counter);
// The same between the files open on `in` and `out`, through `buf` (at
// least one byte; its size is the block size): a copy-crew worker's own
// handles and buffer.
int cdir_copy_file_data_on(libcdir_ctx* ctx, vbfile* in, vbfile* out, raw_buf& buf, const std::string& src,
                           const std::string& dst, int64_t off, int64_t size, int64_t* read_counter);

