// The copy pipeline: the handlers of CMD_MKDIRS and CMD_DIR_DONE, the
// transfer of a directory's selected files by direction, the single-file
// source path ("file_work" thread), and the opening of the endpoint handles
// and threads of a copy or sync run.
//
// Threads: handlers on the command-queue thread; cdir_file_thread on the
// "file_work" thread; cdir_copy_sync_open on the opening thread.
#pragma once
#include <cstddef>
#include <vector>

#include "libcdir/cdir_sync.h"

struct libcdir_ctx;
struct libcdir_param;
struct rdir_stat;

// CMD_MKDIRS: creates every subdirectory of the record in the destination.
void cdir_cmd_mkdirs(libcdir_ctx* ctx, const char* text, rdir_stat* rec);

// CMD_DIR_DONE (copy and sync): gives the destination directory its source
// times once its content is written.
void cdir_cmd_dir_done(libcdir_ctx* ctx, const char* text, rdir_stat* rec);

// Transfers the selected files of one directory (sorted by size first) by
// the run's direction. 0, or the failure.
int cdir_transfer_files(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel);

// Transfers items [from, to) of a size-sorted selection through the
// file-data handles: paths and traces in list order, then the transfers
// (local full copies side by side on the copy crew). -1 when the run is
// stopping.
int cp_big_file_list(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel, size_t from,
                     size_t to);

// The single-file source: copies (or in sync mode compares and repairs) the
// source file to the destination path. 0, or the failure.
int cdir_file_thread(libcdir_ctx* ctx);

// Opens the endpoint handles of a copy or sync run (directory readers, the
// batch handle of each remote side, file-data handles, the destination root
// for a tree) and, for a single-file
// source, starts the "file_work" thread. 0, or -1 with the reason in
// param->errp.
int cdir_copy_sync_open(libcdir_ctx* ctx, libcdir_param* param);
