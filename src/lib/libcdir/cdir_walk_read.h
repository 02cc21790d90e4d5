// Reading the listing of one directory for the walk: record creation, the
// single-directory reading of a side, and the entry of the walk's queue of
// directories to visit.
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
// stat and dest_exists of the provisional `child`; the root's record gets
// dest_exists set.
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

// The destination directory of the source directory `dir` (null: the
// root): the destination root joined with the path below the source root;
// empty for a run without a destination.
std::string destination_of(libcdir_ctx* ctx, const char* dir);

// A directory queued for its visit, without its listings: its paths and
// its provisional record.
struct cdir_child_dir {
  std::string ipath;       // source directory
  std::string opath;       // destination directory; empty: none to list
  rdir_stat child;         // own stat and dest_exists
  bool dst_asked = false;  // its destination listing was asked for
};
