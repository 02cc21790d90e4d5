// The engine context `libcdir_ctx` of one run: copies of the run
// parameters, the decisions taken while opening, the two side records
// (source and destination endpoints), the endpoint handles, threads,
// queues, buffers, run state and statistics.
//
// Ownership: `libcdir_open` creates the context and `libcdir_close` destroys
// it. The context owns its threads, queues, pools and handles through
// `cdir_owned` members declared last, in the reverse of their teardown
// order, so destroying the context releases them in that order. Parts of the
// engine running on other threads borrow the context for the life of the run.
//
// Threads: fields are written while opening (caller's thread) and read-only
// afterwards, except the stop flags (0 -> 1 only, any thread), the last
// error words (any thread, last writer wins), the statistics (atomic) and
// the buffers (used by one operation at a time: the copy and batch buffers
// by the command-queue thread or the single-file thread, each side's read
// buffer by the reader of that side).
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libcdir/cdir_batch_pending.h"
#include "libcdir/cdir_list_budget.h"
#include "libcdir/cdir_failures.h"
#include "libcdir/cdir_owned.h"
#include "libcdir/cdir_partial.h"
#include "libcdir/cdir_rate.h"
#include "libcdir/cdir_stat.h"
#include "libcdir/cdir_walk.h"
#include "libcdir/param.h"
#include "libpal/basic/raw_buf.h"
#include "libpal/utils/work_crew.h"
#include "librdir/stat_parse.h"
#include "libnet/url.h"
#include "libpal/os/listdir.h"
#include "libpal/os/statfs.h"
#include "libqvsd/vozo_cli.h"


// Directions (`libcdir_ctx::direction`): bit 0 remote source, bit 1 remote
// destination.
enum : uint32_t {
  CDIR_DIR_L2L = 0,
  CDIR_DIR_R2L = 1,
  CDIR_DIR_L2R = 2,
  CDIR_DIR_R2R = 3,
};

// A client context connected on a thread of its own, with the error of its
// connect (cli null then).
struct cdir_conn_result {
  std::unique_ptr<vozo_cli> cli;
  errp err;
};

// One side of the run (the endpoint): filled by url_init_and_get_info.
struct cdir_side {
  uint8_t is_local = 0;   // the text names a local path
  uint8_t is_posix = 0;   // owners and modes are POSIX-like
  uint8_t not_exist = 0;  // the root does not exist (-102/-103)
  uint8_t was_missing = 0;  // not_exist as found at the start: a root the run made is new
  uint8_t is_dir = 0;     // the root exists and is a directory
  uint8_t made = 0;       // local: this run made the missing root, so all below it is new
  uint8_t os_type = 0;    // remote: low byte of the server's os_type; 0 locally
  uint8_t owners = 0;     // remote: the daemon runs as root and may give entries any owner
  os_dirent root_stat;    // the root's own metadata (size: single-file path)
  os_statfs_rec statfs;   // file system of the root
  std::string url;        // the endpoint text as given
  std::string url_resolved;  // resolved through the client profiles, time-outs added
  url_info uinfo;         // parsed resolved URL
  std::string root;       // root path, "/" separators
  uint32_t read_timeout = 0;  // seconds given to this side's connections
  // Remote side: the client context of the set-up (logged in, root checked),
  // the block size its contexts share (the first that moves file blocks
  // measures it, the others take it), and further contexts already
  // connecting for the handles about to open (endpoint_remote_take hands
  // out all of them).
  std::unique_ptr<vozo_cli> cli;
  std::shared_ptr<vozo_bs_share> bs_share = std::make_shared<vozo_bs_share>();
  std::vector<std::future<cdir_conn_result>> pending;
  // Remote destination: the connection that removes temporaries of a killed
  // run, opened at the first one found (thread of this side's parser).
  std::unique_ptr<vozo_cli> stale_cli;

  // Endpoint handles; the collector, declared last, stops before them.
  cdir_owned<vrdir> rdir;    // directory reader
  cdir_owned<vmfile> mfile;  // batched small-file operations
  cdir_owned<vbfile> bfile;  // file data
  raw_buf rbuf;              // listing read buffer, `bs` bytes (reader of this side)
  cdir_owned<cdir_rdir2> rdir2;  // recursive-mode collector and its map (bit 0x200)

  // Options of the stat parser for this side's listings, set while opening:
  // the walk (and its collector of this side) parses every listing of the
  // side with `parse`. `windows_target` drops names a non-POSIX destination
  // cannot hold; the drop counters are the two "names dropped" statistics
  // (source side part one, destination side part two).
  // `detect_hardlinks` with `hlinks` (enumeration bit 0x8) finds hard links.
  str_2_stat_opt parse;
  std::unique_ptr<stat_hlink_table> hlinks;
};

// A copy-crew helper's own file-data handles of both sides.
struct cdir_crew_handles {
  cdir_owned<vbfile> src;
  cdir_owned<vbfile> dst;
  bool unavailable = false;  // a handle could not be made: the helper copies nothing
};

struct libcdir_ctx {
  libcdir_param* param = nullptr;  // the run parameters (not owned)

  // Copies of the run parameters.
  uint32_t mode = 0;
  uint32_t sub_mode = 0;
  uint32_t trace = 0;
  uint32_t ui_mode = 0;
  uint32_t i_enum_flag = 0;  // source enumeration option bits (RDIR_F_*)
  uint8_t del_mode = 1;
  uint8_t inplace = 0;        // files rewritten under their own name, no temporary
  std::string default_uname;  // empty: none
  std::string default_gname;  // empty: none
  uint32_t default_fmode = 0644;
  uint32_t default_dmode = 0755;
  int64_t max_rate = 0;       // bytes per second, 0 unlimited
  int64_t max_delete = -1;    // most entries a sync deletes; -1 no limit
  int32_t bs = 0;             // copy block size
  int32_t max_mfile_size = 0; // bs / 2: batch buffer and small-file limit
  int32_t sync_bs = 0;
  int64_t sync_big_bs = 0;    // sync_bs * sync_big_factor
  int64_t sync_cal_timeout = 0;  // ms
  int64_t max_read_timeout = 0;  // ms
  int64_t reconnect_ms = 60000;  // how long a lost connection is tried again
  // Seconds two modification times may differ and still count as equal
  // (cdir_time_window.h); set when both sides are known.
  int64_t time_window = 2;
  errp* err = nullptr;        // the run parameters' error context

  // Resolved owner for created entries; 0xFFFFFFFF: no override.
  uint32_t default_uid = 0xFFFFFFFF;
  uint32_t default_gid = 0xFFFFFFFF;

  // Decisions taken while opening.
  uint32_t direction = CDIR_DIR_L2L;
  uint32_t src_is_file = 0;
  uint8_t need_compare = 0;
  uint8_t dst_posix = 0;
  uint8_t need_posix_id = 0;
  uint8_t need_posix_mode = 0;
  uint8_t is_posix_2_win = 0;

  // Buffers of `bs` bytes (command-queue thread or single-file thread).
  raw_buf cbuf;                // copy and line buffer
  raw_buf obuf;                // batch output (Base64 text)
  // The batch whose results are still outstanding (command-queue
  // thread; see cdir_batch_pending.h).
  cdir_batch_queue batch_pending;

  // Run state.
  std::atomic<uint32_t> opened{0};
  std::atomic<uint32_t> error_stop{0};  // 0 -> 1 only
  std::atomic<uint32_t> user_stop{0};   // 0 -> 1 only
  std::atomic<int32_t> last_error{0};   // exit category of the last recorded error
  std::atomic<int32_t> last_verr{0};    // verr code of the last recorded error
  std::atomic<int32_t> stop_error{0};   // exit category of the error that stopped the run
  // The error that stopped the run and the path it concerns, for the
  // console's closing `error:` line. Set once, by the thread whose error
  // raised the error stop.
  std::mutex stop_reason_mu;
  int32_t stop_verr = 0;                // guarded by stop_reason_mu
  std::string stop_path;                // guarded by stop_reason_mu
  std::string stop_text;                // guarded by stop_reason_mu; "" = the code's own text
  cdir_failures failures;               // failed entries named for the console
  int64_t start_ms = 0;                 // monotonic start time
  cdir_rate rate;                       // the run's rate limit (max_rate)

  cdir_stats stat;
  // The places of the listings held (walk thread and the records sharing
  // them); outlives every owned part below, which may still hold records.
  cdir_list_budget lists;

  // Command-queue thread only. With hard links kept: the source paths (as
  // hard-link items name them) of files with further names whose content
  // this run replaces, so that their peers are linked anew. In a dry run:
  // the local destination paths whose entries the run would have removed
  // to make room for a directory.
  std::unordered_set<std::string> hlink_rewritten;
  std::unordered_set<std::string> dry_removed;
  // With hard links kept: the source first paths whose destination keeps
  // another kind of entry (a copy mode's directory, a FIFO no_overwrite
  // keeps), so that their later names cannot be linked to them -> the
  // file's size and the later name that became the group's file there.
  std::unordered_map<std::string, std::pair<uint64_t, std::string>> hlink_apart;

  // Owned parts, destroyed in reverse order of declaration: the walk thread
  // (given its end by ~libcdir_ctx), the digest pool, the timer, the command
  // thread and the copy crew it drives, the block-repair state, each side's
  // collector and handles, the list output.
  cdir_owned<FILE> list_out;     // list output (ls); stdout is not closed
  cdir_owned<FILE> stats_out;    // the statistics as JSON (flag=json, stats=); stdout is not closed
  cdir_side src;
  cdir_side dst;
  cdir_owned<cdir_bsync> bsync;  // block-level repair state (sync)
  // Copy and sync of a tree: helpers that copy a directory's files side by
  // side with the command-queue thread ("cdir_copy_<k>"); null when the run
  // copies one file at a time. One copy buffer per worker and, where a side
  // is remote, per helper its own file-data handles (own client contexts),
  // made by the helper itself; their connections watch the stop flags.
  std::vector<cdir_crew_handles> crew_handles;
  std::vector<raw_buf> crew_bufs;
  cdir_partials partials;  // partial temporaries the destination's listings kept
  std::unique_ptr<work_crew> crew;
  cdir_owned<cmder> hcmder;          // "cdir_cmder"
  cdir_owned<pl_timer> timer;        // "timer" (runs the task "stat_timer")
  cdir_owned<thread_pool> pool;      // "cdir_thread_pool" (sync)
  cdir_owned<os_thread> work_thread; // "cdir_work" or "file_work"

  libcdir_ctx() = default;
  libcdir_ctx(const libcdir_ctx&) = delete;
  libcdir_ctx& operator=(const libcdir_ctx&) = delete;
  // Lets a walk that is still running end (asking it to stop after two
  // seconds) before the members it uses go.
  ~libcdir_ctx();
};

// True in a dry run (flag dry_run): every operation is traced and none
// changes either side. The one test of that rule. Any thread.
inline bool cdir_dry_run(const libcdir_ctx* ctx) { return (ctx->trace & LIBCDIR_TRACE_DRY_RUN) != 0; }

// True when the run must stop (error stop first, then user stop); logs the
// reason at level 8. Any thread.
bool cdir_need_exit(libcdir_ctx* ctx);

// Holds the run to its rate limit after `bytes` of file data moved
// (cdir_rate.h); returns at once without a limit, in a dry run, or when
// the run stops. Any thread.
void cdir_pace(libcdir_ctx* ctx, int64_t bytes);

// Records the outcome of a failed operation on `path` (empty: none known):
// stores the exit category and the verr code, and sets the error stop for
// the categories time-out (-8), device (-6), disk full (-5) and write
// protection (-4); the first such error keeps its code and path as the
// reason the run stopped. Any thread.
void cdir_verr_check(libcdir_ctx* ctx, int32_t verr, std::string_view path = {});
// The same for an operation whose failure is no failed entry (a
// directory's times, an owner a run may not give away): `path` can be the
// reason the run stopped, but is not named among the failed entries.
void cdir_verr_check_unnamed(libcdir_ctx* ctx, int32_t verr, std::string_view path);

// How a side is named in a message or a log line: a local path as it is, a
// URL in its display form (without its password).
std::string cdir_side_shown(const cdir_side& side);
// Names a failed entry for the console's closing lines (cdir_failures):
// "PATH: REASON". Any thread.
void cdir_note_failure(libcdir_ctx* ctx, std::string_view path, std::string_view reason);

// The same for a failure with its own words (a remote side's error): when
// it stops the run, `err`'s message is what the closing line says.
void cdir_verr_check_errp(libcdir_ctx* ctx, const errp& err);

// Sets the error stop with exit category `eno`; the first stop keeps `verr`
// and `path` as the reason the run stopped. Any thread.
void cdir_error_stop(libcdir_ctx* ctx, int32_t verr, int32_t eno, std::string_view path, std::string_view text = {});
