// Batched small-file operations on one directory (`libmfile`): read a list
// of small files, create directories, write small files whose content comes
// inline in Base64, delete lists of files or directories, clear a directory
// of its files or subdirectories, apply an initial-sync list and create hard
// links, each as one call.
//
// A batch handle runs the commands on its own command thread
// ("mfile_cmder"), one at a time in posting order, and returns the results
// through a record queue. What one handle holds is bounded: at most
// MFILE_POSTED_MAX commands wait for the thread, and results queue up to
// MFILE_QUEUED_MAX bytes (plus the record in hand); beyond that the thread
// waits for the reader, so an unread batch stops, loses nothing, and costs
// no more memory. Every reply ends with an end record (the one byte
// "\n"). The caller posts commands with libmfile_call_cmd and reads their
// results with libmfile_get_list_ret; it may post the next command before
// it holds all results of the previous one: replies come in posting order
// and a read never goes past a reply's end record.
//
// List names are the escaped names of the listings (C-style escapes, with an
// optional stream part in escaped multi-part form "name\0S\0stream\0\0").
// Each name is confined to the batch directory: an absolute name, one that
// climbs above the directory with "..", or one that leads out of it through
// a symbolic link gets the result VERR_ACCESS_DENIED (-38) and nothing is
// touched. A symbolic link at the final name is never followed (a write
// replaces it with the file); a joined path over 4096 bytes gets
// VERR_FILENAME_TOO_LONG (-120). Empty lines are skipped.
//
// Ownership: libmfile_open returns a handle created with `new` that the
// caller releases with libmfile_close. Threads: open, call, get_list_ret and
// close are made by one owning thread at a time; the commands run on the
// handle's command thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "librdir/mfile_opt.h"

struct libmfile;

// Commands waiting for the command thread (the one it runs not counted).
inline constexpr uint32_t MFILE_POSTED_MAX = 4;
// Bytes of results queued before the command thread waits for the reader.
inline constexpr uint64_t MFILE_QUEUED_MAX = 8 << 20;

// Batch commands (the directory argument and list lines each takes are
// described with their implementations in mfile_cmds.h).
enum : int {
  MFILE_READ_FILE_LIST = 1,        // read-list lines -> one data record each
  MFILE_CREATE_DIR_LIST = 2,       // directory-create lines -> "%d\t" each
  MFILE_WRITE_FILE_LIST = 3,       // write lines -> "%d\t%d\n" each
  MFILE_DEL_FILE_LIST = 4,         // file names -> "%d\t" each
  MFILE_DEL_DIR_FILES = 5,         // no list -> directory-clear reply (files)
  MFILE_DEL_DIR_LIST = 6,          // directory names -> "%d\t" each
  MFILE_DEL_DIR_DIRS = 7,          // no list -> directory-clear reply (subdirectories)
  MFILE_INIT_SYNC_LIST = 8,        // "C name", "F name", "D name" -> "%d\t" each
  MFILE_CREATE_HARDLINK_LIST = 9,  // "link\ttarget" -> "%d\t" each
};

// Progress of the command in hand (libmfile_state).
enum : int {
  MFILE_STATE_IDLE = 0,     // nothing posted yet
  MFILE_STATE_RUNNING = 1,  // a list is being processed
  MFILE_STATE_DONE = 2,     // its results (end record included) are queued
};

// The operation name of a command as logs use it ("mfile_read_file_list",
// ...), or "unknown" outside 1..9. Static text.
const char* libmfile_cmd_name(int cmd);

// Opens a batch with the parameters of `opt` (copied). The handle, or null
// with opt.errp (when given) set: VERR_NO_MEMORY when the buffer
// ("max_mfile_size=%u alloc failed\n") or the queue ("qbuf_init failed\n")
// cannot be made, or the command thread does not start.
libmfile* libmfile_open(const mfile_opt& opt);

// Posts command `cmd` on directory `dir` with the list text `list` (either
// may be null: empty). For MFILE_CREATE_HARDLINK_LIST `dir` is the escaped
// multi-part pair "base\0subdir\0\0". Waits up to mfile_opt::post_wait_ms
// for room among the waiting commands.
// 0, or -1 ("cmder_post_msg3 failed\n") when the post failed.
int libmfile_call_cmd(libmfile* h, int cmd, const char* dir, const char* list);
// The same with the list as a view (read up to its first NUL, if any).
int libmfile_call_cmd(libmfile* h, int cmd, const char* dir, std::string_view list);
// The same taking the list over, which holds no NUL: no copy is made.
int libmfile_call_cmd(libmfile* h, int cmd, const char* dir, std::string&& list);

// Reads the results of the posted command into `buf` (`len` bytes): as many
// whole result records as fit, waiting up to 500 ms at a time for the first.
// Returns the number of result bytes placed. When the end record came with
// them, it is replaced by a terminating NUL that is not counted; a read that
// brought only the end record is discarded and reading goes on. 0 when the
// batch's time-out passed since the call began ("[%s] [%s] readlist
// timeout=%d\n"). `op_name` names the operation in that log line.
int libmfile_get_list_ret(libmfile* h, char* buf, uint32_t len, const char* op_name);

// libmfile_get_list_ret, then more: the records that arrive within
// `gather_ms` after the first ones are added behind them, until the end
// record came (replaced and not counted as above), or the room left could
// not take the largest record the command in hand writes (a read's data
// record, any other command's code line), or the time is up. Lets a
// reader that pays for every read (the daemon's answer to a client) take a
// command's results in one piece instead of record by record.
int libmfile_get_list_gather(libmfile* h, char* buf, uint32_t len, const char* op_name, int64_t gather_ms);

// Progress of the command in hand (MFILE_STATE_*).
int libmfile_state(const libmfile* h);

// Waits until every posted command has been handled, stops the command
// thread and frees the handle (null is ignored).
void libmfile_close(libmfile* h);
