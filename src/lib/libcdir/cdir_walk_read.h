// Reading the listing of one directory for the walk: record creation, the
// single-directory reading of a side, and the request-and-read step that
// queues a directory for its visit.
//
// Threads: the work thread; cdir_parse_lines also on a recursive side's
// collector thread, which alone parses that side's listings.
#pragma once
#include <cstdint>

#include "libcdir/cdir_cmd.h"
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

// Reads the listing of `dir` (null: the root) from the side's directory
// reader until both end records came. The record (with what was listed;
// a listing error is logged and counted), or null when reading or parsing
// failed or the run is stopping.
rdir_stat_ptr rdir_read_stat(libcdir_ctx* ctx, bool is_source, const char* dir,
                             const rdir_stat* child);

// Requests and reads the source directory `idir` (null: the root) and
// requests the destination one `odir` (may be null; for a recursive source
// only once the directory is known not to be skipped, so that destination
// listings arrive in visiting order), then pushes the record on the work
// queue. 0 (also when the directory was skipped and counted),
// -1 when the record could not be read.
int rdir_get_idir_list(libcdir_ctx* ctx, const char* idir, const char* odir,
                       const rdir_stat* child);

// A subdirectory about to be read: paths, its provisional record, and what
// was asked for it.
struct cdir_child_dir {
  std::string ipath;        // source directory
  std::string opath;        // destination directory; empty: none to list
  rdir_stat child;          // own stat and dest_exists
  bool src_failed = false;  // its listing could not be asked for (skipped)
};

// rdir_get_idir_list for each of `children` in order, with the listings
// asked for up to 16 directories ahead of the one being read. 0, or -1 when
// a record could not be read or the run is stopping.
int rdir_get_idir_lists(libcdir_ctx* ctx, std::vector<cdir_child_dir>* children);
