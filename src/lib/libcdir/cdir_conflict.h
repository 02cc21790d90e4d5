// Type conflicts of the copy modes: a source directory meeting a
// destination entry that is no directory, or a source non-directory
// meeting a destination directory. A copy never deletes, so, as `cp -a`
// does, it leaves the destination entry as it is and counts the source
// entry as failed, with a "warning:" line naming the destination path on
// standard error when the front end runs the engine. (A sync replaces the
// entry instead: its pairing deletes what the source does not have.)
//
// Called from the command thread and the copy crew; the counters are
// atomic and each warning is one write.
#pragma once
#include <string>

struct libcdir_ctx;
struct mstat_item;

// Counts `item` (the source entry) as failed and names `dst` (the
// destination path, composite form allowed).
void cdir_type_conflict(libcdir_ctx* ctx, const mstat_item& item, const std::string& dst);

// True when the local destination path `dst` (composite form allowed) is
// a directory that a copy of the non-directory `item` would have to
// remove; the conflict is then counted. False in sync mode, for stream
// entries and for directories.
bool cdir_copy_meets_local_dir(libcdir_ctx* ctx, const mstat_item& item, const std::string& dst);
