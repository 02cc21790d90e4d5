// The list mode (`mode=ls`) and the statfs report.
//
// The list handlers run on the command-queue thread, which alone writes to
// the list output stream (`ctx->list_out`; null: nothing is written, the
// walk still counts), so lines never interleave. The line builders and the
// report text are pure functions for any thread.
//
// Output lines, paths as the source names them (root joined with the
// relative path):
//   directory            "<path>/"
//   entry                "<path>"
//   symbolic link        "<path> -> <target> [link]"  ("[junction]" for a
//                        Windows junction, type bit 0x200)
//   extended attribute   "<path>:<attribute name>"
//   named stream         "<path><stream name>" (a trailing ":$DATA" removed)
// ACL entries are not listed.
#pragma once
#include <cstdint>
#include <string>

#include "libpal/os/statfs.h"
#include "librdir/stat_mstat.h"

struct libcdir_ctx;
struct rdir_stat;

// CMD_DIR_ENTERED: writes the directory line of the subdirectory `text`.
void cdir_list_dir_entered(libcdir_ctx* ctx, const char* text, rdir_stat* rec);
// CMD_FILES: writes the line of every file of the record, in list order,
// stopping early when the run is stopping.
void cdir_list_files(libcdir_ctx* ctx, const char* text, rdir_stat* rec);
// CMD_DIR_STREAMS: writes the line of every stream entry (type 2) of the
// record's subdirectory list.
void cdir_list_dir_streams(libcdir_ctx* ctx, const char* text, rdir_stat* rec);

// Writes the line of one entry of the record's directory to the list
// output. 0 (also when there is no output or the entry is not listed), -1
// when the entry was skipped (path too long or invalid name; logged).
int list_add_log_file(libcdir_ctx* ctx, const rdir_stat* rec, const mstat_item& item);

// Builds into `out` the line of `item` (escaped composite name) in the
// directory `dir`, "\n" included; `out` stays empty for an entry that is
// not listed (ACL). 0, or -1 when the entry is skipped: a path of
// CDIR_PATH_MAX bytes or more ("dir=[%s] name=[%s] err: too long\n"), a
// name that cannot be split ("path [%s] invalid") or of an unknown kind
// ("path_type [%s] invalid"), all logged.
int cdir_list_line(const std::string& dir, const mstat_item& item, std::string* out);

// Names of the file-system flag bits, comma-separated, in the order
// readonly, unicode, case_name, case_search, streams, acls, hard_links,
// xattr, windows; "" for none.
std::string cdir_fs_flags_text(uint32_t flags);

// The statfs report of one file system: fs, vol_name, name_len, flags with
// their names, and the available, free and total bytes with size texts.
std::string cdir_statfs_text(const os_statfs_rec& fs, const std::string& vol_name);
