// The run parameters of the copy and sync engine, and the functions that
// fill them from the words of the command line (mode, flag, param, filter)
// and list the working modes.
//
// One `libcdir_param` lives for the whole process; the front end owns it and
// every text in it, and fills it on the main thread before the engine opens.
// The engine reads it, fills the embedded option records at open and leaves
// the reason of an open failure in `errp`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libpal/err/verr.h"
#include "libpal/string/str_help.h"
#include "librdir/mfile_opt.h"
#include "librdir/rdir_opt.h"

// Working modes (`libcdir_param::mode`).
enum : uint32_t {
  LIBCDIR_MODE_COPY = 0,
  LIBCDIR_MODE_SYNC = 1,
  LIBCDIR_MODE_LS = 2,
  LIBCDIR_MODE_STATFS = 3,
};

// Comparison variants (`libcdir_param::sub_mode`): which files a copy or a
// sync transfers (cdir_sync.cpp). Only the sync variants delete.
enum : uint32_t {
  LIBCDIR_SUB_DEFAULT = 0,              // the mode's default (overwrite / sync by size and date)
  LIBCDIR_SUB_COPY_DIFF_SIZE_DATE = 2,  // copy new files and those whose size or date differ
  LIBCDIR_SUB_COPY_NEWER = 3,           // copy new files and those whose source is newer
  LIBCDIR_SUB_COPY_OVERWRITE = 4,       // copy every file
  LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE = 5,  // sync files whose size or date differ
  LIBCDIR_SUB_SYNC_BIN = 6,             // sync, every existing file repaired by blocks
  LIBCDIR_SUB_SYNC_HASH = 7,            // likewise
  LIBCDIR_SUB_SYNC_RSYNC = 8,           // likewise
  LIBCDIR_SUB_SYNC_AUTO_HASH_RSYNC = 9, // likewise
  LIBCDIR_SUB_COPY_NO_OVERWRITE = 10,   // copy only what the destination lacks
};

// Trace bits (`libcdir_param::trace`).
enum : uint32_t {
  LIBCDIR_TRACE_SYNC_REASON = 0x01,   // log why each entry is (not) synced
  LIBCDIR_TRACE_FILE_OPS = 0x02,      // print every file operation
  LIBCDIR_TRACE_DRY_RUN = 0x04,       // perform no file operation
  LIBCDIR_TRACE_SHOW_PROGRESS = 0x08, // progress line on the console
  LIBCDIR_TRACE_SHOW_SUMMARY = 0x10,  // summary on the console at the end
  LIBCDIR_TRACE_DEBUG = 0x20,         // log the speed of every copied file
  LIBCDIR_TRACE_JSON = 0x40,          // the statistics as JSON at the end (stdout or `stats=`)
  LIBCDIR_TRACE_COUNTERS = 0x80,      // every counter as name=value on the console at the end
};

// Enumeration options of a run's side: no option bits, 5000 ms read time-out.
inline rdir_opt libcdir_enum_defaults() {
  rdir_opt opt;
  opt.timeout = 5000;
  return opt;
}

struct libcdir_param {
  std::optional<std::string> i_url;  // source path or URL (`if=`)
  std::optional<std::string> o_url;  // destination path or URL (`of=`)
  uint8_t del_mode = 1;              // passed to every delete; `del_directly` sets 0
  uint8_t inplace = 0;               // `inplace`: rewrite files under their own name
  uint32_t ui_mode = 0;              // 1 when run by the command-line front end
  uint32_t trace = 0;                // LIBCDIR_TRACE_* bits
  uint32_t mode = LIBCDIR_MODE_COPY; // LIBCDIR_MODE_*
  uint32_t sub_mode = LIBCDIR_SUB_DEFAULT;  // LIBCDIR_SUB_*
  uint32_t sync_cal_timeout = 30;    // seconds for one block-hash calculation
  uint32_t max_read_timeout = 300;   // seconds of the longest wait for endpoint data
  uint32_t reconnect_s = 60;         // seconds a lost connection is tried again
  int32_t max_rate = 0;              // bytes per second; 0 = unlimited
  int32_t time_window = -1;          // seconds of equal modification times; -1: by the file systems
  int64_t max_delete = -1;           // `param=max_delete=`: most entries a sync deletes; -1 no limit
  int32_t bs = 2097152;              // copy block size in bytes
  int32_t sync_bs = 65536;           // block size of the block-level sync
  int32_t sync_big_factor = 1024;    // big sync block = sync_bs * this
  std::optional<std::string> default_uname;  // owner for created entries
  std::optional<std::string> default_gname;  // group for created entries
  uint32_t default_fmode = 0644;     // file permissions when the source has no POSIX modes
  uint32_t default_dmode = 0755;     // directory permissions, likewise
  std::optional<std::string> olist;  // list output: absent/"stdout", "none" or a file path
  std::optional<std::string> stats;  // `stats=`: JSON statistics to "stdout", "none" or a file path
  rdir_opt i_enum = libcdir_enum_defaults();  // source enumeration; `filter=` fills its lists
  struct mfile_opt mfile_opt;        // batch parameters; completed by the engine at open
  rdir_opt o_enum = libcdir_enum_defaults();  // destination enumeration
  struct errp errp;                  // reason of an engine open failure
  int32_t open_eno = 0;              // exit category a failed open chose (0: from errp's code)
  void* thread_ctx = nullptr;        // handed to every thread the engine creates
};

// Resets every field to its default (texts absent, lists empty).
void libcdir_param_init(libcdir_param* param);

// Sets mode and sub_mode from a mode word ("cp", "sync", "ls", "statfs",
// "copy_overwrite", ...; exact, case-sensitive). 0, or -1 for an unknown
// word after logging "invalid mode [%s]"; `param->errp` then names the
// word and the nearest mode (or all of them).
int libcdir_set_param_mode(libcdir_param* param, const char* text);

// Applies a comma-separated list of flag words ("acl", "hardlinks",
// "alt_stream", "xattr", "i_rdir", "o_rdir", "a_rdir", "sync_reason",
// "file_ops", "dry_run", "progress", "summary", "counters", "json", "debug",
// "del_directly", "inplace"). Trace bits accumulate over
// calls; the enumeration flags of both sides are replaced when every word
// was accepted. 0, or -1 at the first unknown word (logged "invalid param
// [%s]", the word and the nearest valid one left in `param->errp`; words
// before it have already changed trace and del_mode).
int libcdir_set_param_flag(libcdir_param* param, const char* text);

// Applies "key=value&key=value" settings (values C-unescaped): user_name,
// group_name, file_mode and dir_mode (octal), max_rate (a size),
// max_read_timeout and time_window (seconds), max_delete (a count); the keys are the table kSettings of
// param.cpp. 0, or -1 at the first item with an unknown key, no "=" or a
// value that cannot be used: the reason, naming the item, is left in
// `param->errp` (items before it have taken effect).
int libcdir_set_param_kv(libcdir_param* param, const char* text);

// Sets `bs` from a size text ("1M", "512k"). 0, or -1 for a text that is
// no size or a size outside 1..2147483647 (reason in `param->errp`).
int libcdir_set_param_bs(libcdir_param* param, const char* text);

// Turns a comma-separated filter list ("*.log,-/tmp/,src/") into the four
// tab-separated pattern lists of `i_enum`, replacing the earlier ones. An
// item starting with "-" excludes; one ending with "/" is a directory
// pattern; one starting with "/" is anchored at the tree root. 0, or -1
// for an item that cannot match as meant (empty, 4096 bytes or longer, a
// tab, an empty or unclosed "[" set): the lists stay as they were and the
// reason is left in `param->errp`.
int libcdir_set_filter(libcdir_param* param, const char* text);

// Writes into `out` (NUL-terminated, cut to out_len) every mode word that
// begins with `text`, one per line, in the order mode= checks them; "cp"
// stands for the copy family ("cp" and "copy_...") and an empty text lists
// all. Returns the length written.
int libcdir_list_modes(const char* text, char* out, size_t out_len);

// One help row per mode word, flag word and `param=` key, in table order,
// from the tables that parse them (so help and parsing cannot disagree).
// Flags default to "off"; a mode has no default of its own.
std::vector<help_row> libcdir_mode_help();
std::vector<help_row> libcdir_flag_help();
std::vector<help_row> libcdir_setting_help();
