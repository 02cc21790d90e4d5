// Run statistics of the engine: the counters every part of a run grows, the
// per-kind counting of entries (plain files, streams and extended
// attributes, ACLs), the progress line, the console summary, the log dump
// and the failure test.
//
// Counters are atomic 64-bit values: any engine thread may add to them with
// `+=` (relaxed ordering is enough, the shown values are advisory). The
// timer thread reads them for the progress line; the summary and the dump
// run on the caller's thread after every worker stopped.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libcdir/cdir_progress.h"

struct libcdir_ctx;

// One group of file counters (plain, stream/xattr or ACL group).
struct cdir_stat_group {
  std::atomic<int64_t> enum_count{0};     // entries enumerated
  std::atomic<int64_t> enum_size{0};      // bytes enumerated
  std::atomic<int64_t> i_fail_count{0};   // source open/read failures
  std::atomic<int64_t> o_fail_count{0};   // destination create/open/write failures
  std::atomic<int64_t> del_count{0};      // destination files deleted
  std::atomic<int64_t> del_fail_count{0}; // failed deletions
};

// Groups an entry's name selects.
enum : int {
  CDIR_STAT_PLAIN = 0,   // a name of one part
  CDIR_STAT_STREAM = 1,  // kind "S" (named stream), "X" or "P" (extended attribute)
  CDIR_STAT_ACL = 2,     // kind "A"; its failures and deletions are shown
  CDIR_STAT_GROUPS = 3,
};

struct cdir_stats {
  cdir_stat_group group[CDIR_STAT_GROUPS];
  std::atomic<int64_t> total_open{0};   // files handled
  std::atomic<int64_t> enum_dir_count{0};        // subdirectories read (root excluded)
  std::atomic<int64_t> open_dir_fail_count{0};   // source directories not enumerable
  std::atomic<int64_t> o_dir_fail_count{0};      // destination directories failed / too long
  std::atomic<int64_t> total_size{0};   // bytes to transfer
  std::atomic<int64_t> total_read{0};   // bytes read from sources
  std::atomic<int64_t> total_write{0};  // bytes written to destinations
  std::atomic<int64_t> meta_update_count{0};  // entries given only a new mode or owner
  std::atomic<int64_t> i_drop_name_too_long_count{0};
  std::atomic<int64_t> o_drop_name_too_long_count{0};
  std::atomic<int64_t> sent_count{0};       // files handed to a transfer (cdir_stat_copied)
  std::atomic<int64_t> unchanged_count{0};  // files found current, not transferred
  std::atomic<int64_t> unchanged_size{0};   // their bytes
  // With param=max_delete only: the entries the guard let the pairings
  // delete (a dry run: would delete), and those it kept.
  std::atomic<int64_t> del_planned{0};
  std::atomic<int64_t> del_refused{0};
  // Progress of the run, for the progress line: whether the walk has
  // counted every entry, the files and bytes of the directories whose
  // files are handled, and the directory being handled now (its files and
  // bytes, and total_write and total_open when it began).
  std::atomic<uint32_t> enum_done{0};
  std::atomic<int64_t> done_files{0};
  std::atomic<int64_t> done_size{0};
  std::atomic<int64_t> cur_files{0};
  std::atomic<int64_t> cur_size{0};
  std::atomic<int64_t> cur_write_mark{0};
  std::atomic<int64_t> cur_open_mark{0};
  // The names dropped by the stat parsers ("o_drop_name_unsupport_count",
  // "bad_name_count")
  // are counted in the parse options of each side (cdir_side::parse).
  cdir_progress_state progress;  // the progress line's own state, under its lock
};

// The group of an entry's name. `escaped` tells whether `name` is in the
// escaped text form of a list item ("name\0\0" with backslash-zero
// separators) or already NUL-separated. Without enumeration bits 0x2/0x4 the
// plain group is used. A composite name of another shape logs
// "invalid type=%d [%s]" and gives -1 (not counted).
int cdir_stat_group_of(libcdir_ctx* ctx, bool escaped, const char* name);

// Group counters of the entry's kind; each does nothing for a name whose
// kind is invalid. Any thread.
void cdir_stat_enum_file(libcdir_ctx* ctx, bool escaped, const char* name, int64_t size);
void cdir_stat_i_fail(libcdir_ctx* ctx, bool escaped, const char* name);
void cdir_stat_o_fail(libcdir_ctx* ctx, bool escaped, const char* name);
void cdir_stat_del(libcdir_ctx* ctx, bool escaped, const char* name);
void cdir_stat_del_fail(libcdir_ctx* ctx, bool escaped, const char* name);

// Elapsed seconds since the run started; 0.001 when no time has passed.
double cdir_stat_elapsed(libcdir_ctx* ctx);

// The "stat_timer" task body: when the run is opened, ui_mode is 1 and the
// trace has show_progress, the progress line (cdir_progress.h). Timer thread.
void cdir_stat_progress(libcdir_ctx* ctx);

// The counter lines on standard error (flag=counters; coloured lines on a
// terminal). Caller's thread, after the workers stopped.
void cdir_stat_print_summary(libcdir_ctx* ctx);

// Every counter by the name the dump gives it, in the dump's order, the
// shown ones and those of other modes alike (plain and stream groups).
std::vector<std::pair<std::string, int64_t>> cdir_stat_counters(libcdir_ctx* ctx);

// The files of a directory whose CMD_FILES starts and ends: the progress
// line counts them done at the end, unless the run is stopping. Command
// thread.
void cdir_stat_files_begin(libcdir_ctx* ctx, int64_t files, int64_t bytes);
void cdir_stat_files_end(libcdir_ctx* ctx);

// Failures of source and destination files so far, every group.
int64_t cdir_stat_file_failures(libcdir_ctx* ctx);

// Files copied: those handed to a transfer less the failed ones (only a
// transfer fails a file).
int64_t cdir_stat_copied(libcdir_ctx* ctx);

// The statistics dump to the log: the summary's lines at level 7, a
// non-zero failure counter at level 4.
void libcdir_dump_stat(libcdir_ctx* ctx);

// The sum of the failure counters shown in the dump for the mode.
int64_t cdir_failure_count(libcdir_ctx* ctx);

// True when any failure counter shown in the dump is non-zero for the mode.
bool cdir_has_failures(libcdir_ctx* ctx);
