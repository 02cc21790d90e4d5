// The tree walk of a run and the work it hands to the command-queue thread:
// the body of the work thread "cdir_work", the command handler and release
// procedure of the command queue "cdir_cmder", the collector threads of the
// recursive enumeration mode, and the statfs report.
//
// What the walk reads from the context (libcdir/cdir_ctx.h): the mode and
// sub-mode, `need_compare`, `bs`, `max_read_timeout` (ms), both side records
// (root path, enumeration flag with bit 0x200 for the recursive mode), both
// directory readers (`vrdir`), the command queue, the list output stream,
// the counters, the collectors `rdir2` of each side and the listing budget
// `lists` (cdir_list_budget.h). The walk keeps its queue of directories to
// visit and the stat-parse options of each side (name dropping for a
// non-POSIX destination, hard-link tables) itself.
//
// Threads: `cdir_work_thread` runs on the work thread only; the handler and
// the release procedure run on the command-queue thread only;
// `cdir_rdir2_start` and `cdir_rdir2_stop` on the thread that opens and
// closes the run; `cdir_statfs_print` on the caller's thread.
#pragma once
#include <cstdint>

struct libcdir_ctx;
struct cmder_ctx;

// Body of the work thread: walks the source tree breadth-first and posts the
// commands of every directory. Returns 0, or the negative result of reading
// the root. Ends early (0) when `cdir_need_exit` becomes true.
int cdir_work_thread(libcdir_ctx* ctx);

// The same as an `os_thread_func`: `arg` is the context; the result is the
// value of cdir_work_thread cast to a pointer-sized integer.
void* cdir_work_thread_proc(void* arg);

// Command handler of "cdir_cmder" (a `cmder_msg_proc`): `cctx->user` must be
// the run's context, `extra` the command record posted by the walk, `text`
// the command's optional text. Drops every command once the run is stopping,
// otherwise dispatches by command type and mode.
void cdir_cmd_handler(int32_t type, const void* text, uint32_t size, cmder_ctx* cctx,
                      void* extra);

// Release procedure of "cdir_cmder" (a `cmder_release_proc`): frees the
// command record `extra` (handled or still queued at cmder_exit).
void cdir_cmd_release(void* user, void* extra);

// Collector of one side in the recursive enumeration mode: a thread
// ("i_rdir2_work" or "o_rdir2_work") that reads the side's whole-tree
// stream and files every directory's listing in a map the walk takes from.
// The context keeps it in the side record (`src.rdir2` / `dst.rdir2`).
struct cdir_rdir2;

// Starts the collector of the source (`is_source` true) or destination side,
// after that side's directory reader was opened with bit 0x200 and its read
// buffer `rbuf` was allocated. The collector (owned by the caller, released
// with cdir_rdir2_stop), or null when the thread could not be started
// (logged).
cdir_rdir2* cdir_rdir2_start(libcdir_ctx* ctx, bool is_source);

// Stops a collector: asks its thread to end, waits for it at most 1000 ms,
// frees the listings still held in its map and the collector. Null is
// ignored. Call it before the side's directory reader is closed.
void cdir_rdir2_stop(cdir_rdir2* c);

// Prints the statfs report of the source side on standard output. Returns 0.
int cdir_statfs_print(libcdir_ctx* ctx);
