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
