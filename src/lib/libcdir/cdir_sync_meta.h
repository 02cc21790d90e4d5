// Metadata-only updates: a destination entry that is otherwise current
// (same size and date, or kept by the comparison of the copy modes) but
// whose permission bits, owner or group differ from its source gets them,
// without any data being transferred. Traced under `file_ops`/`dry_run`
// with the letter "M" and counted in `meta_update_count`.
//
// What is compared: the permission bits of files and directories (never of
// symbolic links); the owner and the group only when the run may set them
// (running as root, or the owner given by `param=user_name`/`group_name`
// where created entries get it). Hard-link names, streams and attributes
// are left to their own steps. Only a local POSIX destination is updated.
// Owners on a remote destination are compared only when its daemon runs as
// root; one that does not keeps its own owner on everything it writes, and
// cannot write into a directory of its own that its mode closes to it: such
// a directory is opened to its owner while it is filled and gets its mode
// when it is done.
//
// Threads: the command-queue thread (the single-file thread for a
// single-file source).
#pragma once
#include <cstdint>
#include <string>

#include "librdir/stat_mstat.h"

struct libcdir_ctx;
struct rdir_stat;

// The parts (OS_META_OWNER, OS_META_MODE of libpal/os/entry.h) that must be
// applied to the destination entry `dst` to match the source entry `src`;
// 0 when none (or when the destination cannot be updated this way).
uint32_t cdir_meta_differs(libcdir_ctx* ctx, const mstat_item& src, const mstat_item& dst);

// Compares `src` with its destination namesake `dst`, and when they differ
// traces the update of `path_zz` (a zz path, cdir_path_build) and, unless
// this is a dry run, applies it. `rec` may be null when the path is given.
// True when an update was traced.
bool cdir_meta_update(libcdir_ctx* ctx, const rdir_stat* rec, mstat_item* src, const mstat_item& dst,
                      const std::string& path_zz);

// The same for an entry this run created (a destination root that did not
// exist): it follows `src` without a trace line, as a new entry does.
void cdir_meta_settle_new(libcdir_ctx* ctx, const mstat_item& src, const mstat_item& dst, const std::string& path_zz);

// True when the remote destination's daemon cannot fill a directory with
// the mode of the source directory `dir` (not running as root, and the mode
// lacks one of its owner's read, write and search bits).
bool cdir_r_dir_needs_open(const libcdir_ctx* ctx, const mstat_item& dir);

// Gives the remote destination directory `path` the mode of `dir` with its
// owner's read, write and search bits added, its times and owner kept, so
// that the daemon can change its entries (nothing in a dry run). A failure
// is logged and recorded; the writes into the directory then fail alone.
void cdir_r_dir_open(libcdir_ctx* ctx, const std::string& path, const mstat_item& dir);

// The end of such a directory: its own mode and the times of `dir`.
void cdir_r_dir_close(libcdir_ctx* ctx, const std::string& path, const mstat_item& dir);
