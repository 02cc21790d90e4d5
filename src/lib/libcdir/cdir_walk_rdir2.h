// Recursive enumeration mode (enumeration bit 0x200): the collector of one
// side reads that side's whole-tree stream and files each directory's
// listing in a map keyed by the directory's path relative to the side root;
// the walk takes the listings out of the map as it reaches the directories.
//
// The stream and its parser are librdir's (librdir/rdir_stream.h).
//
// Threads: the collector thread alone feeds the map; the work thread alone
// takes from it; the map has its own lock.
#pragma once
#include <cstdint>
#include <string>

#include "libcdir/cdir_cmd.h"

// Counts a source directory the walk skipped because its path would be too
// long. The recursive enumerator of the source skips and counts the same
// directories (its X record), so with a collector the counter shows the
// larger of the two counts instead of their sum. Work thread.
void cdir_rdir2_count_long(libcdir_ctx* ctx);

// Takes the listing of `dir` (a path on the side) out of the side's map,
// waiting for it up to the run's maximum read wait. Builds the record like
// rdir_stat_alloc_imp. Null with *skip set when the source directory could
// not be read ("vrdir_open_dir [%s] err: %s", counted); null with *skip
// clear when the run is stopping or the listing never came
// ("dir=[%s] [%s] get failed timeout=%ds").
rdir_stat_ptr rdir2_get_dir_stat(libcdir_ctx* ctx, bool is_source, const char* dir,
                                 const rdir_stat* child, bool* skip);
