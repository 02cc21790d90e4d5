// Reading the listing of one directory for the walk: record creation, the
// single-directory reading of a side, and the request-and-read step that
// queues a directory for its visit.
//
// Threads: the work thread; cdir_parse_lines also on a recursive side's
// collector thread, which alone parses that side's listings.
#pragma once
#include <cstdint>
#include <functional>

#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_read_ahead.h"
#include "librdir/rdir_stream.h"
#include <string>
#include <string_view>
#include <vector>

// Parses `text` (stat lines) into `ms` with the side's parse options
// (`cdir_side::parse`) for the directory `rel_dir` (path below the side
// root). 0, or -1 for a line that does not parse.
int cdir_parse_lines(libcdir_ctx* ctx, bool is_source, const std::string& rel_dir,
                     std::string_view text, mstat* ms);

// A new record for the directory `dir` of a side (null: the side root) with
// empty lists. A source record gets `odir` (destination root joined with
// the path below the source root; empty without a destination) and the own
// stat and dest_exists of the provisional `child`; for a subdirectory it
// posts CMD_DIR_ENTERED with its path, for the root it sets dest_exists.
rdir_stat_ptr rdir_stat_alloc_imp(libcdir_ctx* ctx, bool is_source, const char* dir,
                                  const rdir_stat* child);

// Reads one single-directory listing (of `dir`, for the logs) from the
// directory reader `from` of a side until both of its queues ended, handing
// every chunk to `take`; *code gets the last non-zero end code. 0, or -1
// when a read failed, a chunk was malformed (recorded in the engine),
// `take` returned false or the run is stopping.
int cdir_read_listing(libcdir_ctx* ctx, bool is_source, vrdir* from, const char* dir, int32_t* code,
                      const std::function<bool(const rdir_chunk&)>& take);

// Reads the listing of `dir` (null: the root) from the directory reader
// `from` (one of the side's) until both end records came. The record (with
// what was listed; a listing error is logged and counted), or null when
// reading or parsing failed or the run is stopping.
rdir_stat_ptr rdir_read_stat(libcdir_ctx* ctx, bool is_source, const char* dir,
                             const rdir_stat* child, vrdir* from);

// Reads the source root's listing (listed when the reader opened) and
// pushes its record on the work queue; its subdirectories are named to
// `ahead` (null for a recursive source). 0, or -1 when it could not be read.
int rdir_get_root_list(libcdir_ctx* ctx, cdir_read_ahead* ahead);

// A subdirectory about to be read: paths and its provisional record.
struct cdir_child_dir {
  std::string ipath;  // source directory
  std::string opath;  // destination directory; empty: none to list
  rdir_stat child;    // own stat and dest_exists
};

// Reads each of `children` in order and pushes its record on the work
// queue: the source listing through `ahead` (null: a recursive source's
// map), the destination listing asked for alongside (for a recursive source
// once the directory is known not to be skipped). A subdirectory whose
// listing could not be asked for is left out (counted). 0, or -1 when a
// record could not be read or the run is stopping.
int rdir_get_idir_lists(libcdir_ctx* ctx, cdir_read_ahead* ahead, std::vector<cdir_child_dir>* children);
