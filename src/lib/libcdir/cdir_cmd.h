// Directory records of the walk and the commands it posts to the
// command-queue thread "cdir_cmder": the command types, the record a command
// carries, posting, and the per-mode dispatch of the command handler.
//
// A directory record (`rdir_stat`) holds one directory's paths, its own stat
// and the reference-counted stat lists of its entries. The walk owns its
// records; a command gets its own record that shares the lists by taking a
// reference on each (`rdir_stat_share`), so the walk may free its record
// while the command still runs.
//
// Threads: records are built and posted by the work thread; the handler and
// the release procedure (cdir_walk.h) run on the command-queue thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "librdir/stat_mstat.h"

struct libcdir_ctx;

// Command types, in the order one directory's commands reach the handler.
enum : int32_t {
  CMD_DIR_PAIR = 2,     // destination listed: compare, create/delete subdirectories
  CMD_FILES = 3,        // the directory's files: count, then copy, sync or list
  CMD_MKDIRS = 4,       // no destination listing: create every subdirectory
  CMD_DIR_ENTERED = 5,  // a subdirectory's listing was read (text: its source path)
  CMD_DIR_STREAMS = 6,  // stream entries of subdirectories
  CMD_DIR_DONE = 7,     // the directory is finished (text: destination path)
  CMD_ROOT_STREAMS = 8, // the root's own attributes, before the root is done
};

// Longest path the walk builds, in bytes with its terminating NUL.
inline constexpr size_t CDIR_PATH_MAX = 4096;

// One directory: a walk record, or the record of a command.
struct rdir_stat {
  std::string idir;          // source directory (for a destination listing: its path)
  std::string odir;          // destination directory; empty when the run has none
  mstat_item self;           // the directory's own stat (from its parent's list; empty for the root)
  uint8_t dest_exists = 0;   // the destination directory exists (always 1 for the root)
  uint8_t dest_new = 0;      // local destination: made by this run, nothing stood in it when it was looked at
  mstat_ptr hstat_file;      // files, streams and other non-directories
  mstat_ptr hstat_dir;       // subdirectories and the stream entries of subdirectories
  mstat_ptr o_file;          // destination files (command records only)
  mstat_ptr o_dir;           // destination subdirectories (command records only)
  std::shared_ptr<void> held;  // the listings' place in the run's budget (cdir_list_budget.h)
};
using rdir_stat_ptr = std::unique_ptr<rdir_stat>;

// A new record with the paths, own stat and dest_exists of `r`, sharing
// every list of `r` (one more reference each) and its budget place.
rdir_stat_ptr rdir_stat_share(const rdir_stat& r);

// Number of items of a list (0 for none).
size_t cdir_mstat_count(const mstat_ptr& ms);

// Posts command `type` with the optional `text` and the record to the
// command queue; the queue owns the record from then on. Waits for room as
// long as the run is not stopping. 0, or the negative result of the post
// (the record is then freed). A run without a command thread (list mode)
// handles the command at once on the calling thread (the walk's).
int cdir_cmd_post(libcdir_ctx* ctx, int32_t type, const char* text, rdir_stat_ptr rec);

// Counts the files of a CMD_FILES record (every mode; cdir_cmd_post does it
// as the walk posts the record): the entries enumerated and their bytes in
// the group of their kind, and the total size to transfer. Stops early
// when the run is stopping.
void cdir_cmd_count_files(libcdir_ctx* ctx, rdir_stat* rec);
