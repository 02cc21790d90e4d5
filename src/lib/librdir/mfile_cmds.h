// The nine batch commands as they run on a batch's command thread. Each one
// takes the batch directory and the list text (changed in place), writes
// every result to the batch's result queue as its own record and returns;
// the caller (mfile.cpp) adds the end record.
//
// Lists are split at "\n"; empty lines are skipped. List names are joined
// under the batch directory and checked lexically (mfile_path.h), then
// resolved beneath the batch directory's descriptor by the kernel and acted
// on without following a final symbolic link (mfile_at.h).
// A return of -1 means the list was ended early (bad line, bad Base64,
// missing tab, unknown sync letter); results written so far stay queued.
//
// Only the command thread of the batch calls these (the buffer is its own).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "libpal/basic/raw_buf.h"

struct qbuf;

// What the commands need of their batch handle.
struct mfile_batch {
  raw_buf buf;                  // max_mfile_size bytes: file contents
  uint32_t max_mfile_size = 0;
  uint32_t uid = 0xFFFFFFFF;    // owner of directories the sync list creates
  uint32_t gid = 0xFFFFFFFF;
  uint32_t dir_mode = 0755;     // their permission bits
  uint8_t del_flag = 1;         // removal option
  uint8_t inplace = 0;          // write lines rewrite files in place
  uint8_t keep_owner = 0;       // owners of lines are not applied (mfile_opt)
  uint8_t strip_setid = 0;      // set-ID bits of lines are dropped (mfile_opt)
  uint8_t dirs_writable = 0;    // directories are made owner-writable (mfile_opt)
  int root_fd = -1;             // batch directories lie beneath it when >= 0 (not owned)
  qbuf* q = nullptr;            // result queue (not owned)
};

// Queues one result record, waiting for room as long as the reader leaves
// none; once the handle closes, results are dropped.
void libmfile_put(mfile_batch& b, const void* data, size_t len);

// 1. Lines "name\tlength": one length-prefixed data record per line with the
//    first `length` bytes of the file (an open-failed record for a file that
//    cannot be opened, a read-failed record for a read error).
int libmfile_read_list(mfile_batch& b, const std::string& dir, std::string& list);
// 2. Directory-create lines: creates `dir` with its parents, then each
//    directory with its metadata; "%d\t" per line.
int libmfile_create_dir(mfile_batch& b, const std::string& dir, std::string& list);
// 3. Write lines: creates `dir` with its parents, then writes each file
//    (Base64 data) or creates the entry the line's type names (no data);
//    "%d\t%d\n" (stage, value) per line. A file's data goes into a
//    temporary beside it that replaces it when complete (libpal/os/
//    tmp_file.h), or with `inplace` into the file itself.
int libmfile_write_list(mfile_batch& b, const std::string& dir, std::string& list);
// 4 and 6. One name per line: removes the file (`dirs` 0) or the directory
//    with its contents (`dirs` 1); "%d\t" per line.
int libmfile_del_list(mfile_batch& b, const std::string& dir, std::string& list, int dirs);
// 5 and 7. Removes every entry of `dir` that is not a directory (`dirs` 0)
//    or every subdirectory with its contents (`dirs` 1): "F\t", "%d\t" per
//    removal, "$"; "D\t%d\t$" when `dir` cannot be opened.
int libmfile_del_dir_entries(mfile_batch& b, const std::string& dir, int dirs);
// 8. Lines of a letter, one separator and a name: "C" makes the directory,
//    "F" removes a file, "D" removes a directory with its contents; "%d\t"
//    per line.
int libmfile_sync_init_list(mfile_batch& b, const std::string& dir, std::string& list);
// 9. Lines "link\ttarget": hard link base/sub/link to base/target, replacing
//    an existing entry at the link path; "%d\t" per line.
int libmfile_create_hardlink_list(mfile_batch& b, const std::string& base, const std::string& sub,
                                  std::string& list);

// Runs command `cmd` (1-9 above) with its directory and list; for 9 the
// directory is the escaped pair "base\0sub\0\0". An unknown command does
// nothing. The end record is the caller's.
void libmfile_exec(mfile_batch& b, int cmd, const std::string& dir, std::string& list);
