// Directory work on a remote destination, done with batches on the
// destination's batched-operation handle: creating a directory's
// subdirectories, the pairing list that deletes what the source lacks and
// creates missing directories, and a directory's hard links.
//
// Threads: the command-queue thread.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "libcdir/cdir_hlink.h"

struct libcdir_ctx;
struct rdir_stat;
struct mstat_item;

// CMD_MKDIRS towards a remote destination: one directory-create line per
// subdirectory (traced as operation 1); in a run that is not a dry run the
// batch is sent and each failing code is logged, recorded and counted
// (o_dir_fail_count, or o_drop_name_too_long_count for a name too long).
// 0, or the failure of the batch.
int r_create_dir_list(libcdir_ctx* ctx, rdir_stat* rec);

// The pairing of one directory: the list of "D name" (subdirectory to
// delete) and "F name" (file to delete) lines, and the subdirectories to
// create. Those go as directory-create lines with the source's metadata
// (mode, owner, times), not as bare "C name" lines, so that a directory
// has its mode and owner from the run that creates it.
struct cdir_sync_list {
  std::string text;
  std::vector<std::pair<int, const mstat_item*>> lines;  // operation and entry of each line
  std::vector<const mstat_item*> dirs;                    // subdirectories to create
};

// Traces operation `op` (CDIR_OP_DEL_DIR, CDIR_OP_DEL_FILE or CDIR_OP_MKDIR)
// on `item` and appends its line (a directory to create: to `dirs`).
void cdir_sync_list_add(libcdir_ctx* ctx, const rdir_stat* rec, cdir_sync_list* list, mstat_item* item, int op);

// Sends a non-empty pairing list (not in a dry run) and collects one code
// per line: deletions count sync_del_count or sync_del_fail_count, every
// failing code is recorded; then creates the directories as CMD_MKDIRS
// does. 0, or the failure of a batch.
int r_sync_list_send(libcdir_ctx* ctx, const rdir_stat* rec, const cdir_sync_list& list);

// The hard-link step towards a remote destination: one line "name\tlink"
// per entry of `map`, sent with the destination root and the directory's
// path below it; a failing line is logged ("harklink [%s] err: %s") and
// recorded. 0, or the failure of the batch.
int r_harklink_list_deal(libcdir_ctx* ctx, const rdir_stat* rec, const cdir_hlink_map& map);
