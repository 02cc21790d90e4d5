// Parsing a block of stat lines (see stat_line.h) into an `mstat`: the drop
// rules for a Windows destination and for names that could leave the
// destination, hard-link detection through a table the caller keeps, and
// extended-data expansion into stream items.
//
// Threading: one parse at a time per `mstat`, per options record and per
// hard-link table; no global state.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "librdir/stat_mstat.h"

// Hard-link table: the first path seen for each file identity
// (dev, ino, ino2). 311 chained buckets. Owned by the caller, which keeps
// it across `str_2_stat` calls so links are recognised across directories.
struct stat_hlink_entry {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t ino2 = 0;
  uint8_t tag = 0;   // always 0 for entries stored by str_2_stat
  std::string path;  // composite path, escaped text form ("dir/name\0\0")
};

inline constexpr uint32_t STAT_HLINK_BUCKETS = 311;

struct stat_hlink_table {
  std::array<std::vector<stat_hlink_entry>, STAT_HLINK_BUCKETS> buckets;
  size_t size = 0;  // entries stored
};

// Bucket of a key: (ino ^ dev ^ (ino2 << 16)) on the low 32 bits of each
// word, in unsigned 32-bit arithmetic, modulo 311.
uint32_t stat_hlink_bucket(uint64_t dev, uint64_t ino, uint64_t ino2);
// The stored entry for the key (tag 0), or null.
const stat_hlink_entry* stat_hlink_find(const stat_hlink_table& t, uint64_t dev, uint64_t ino,
                                        uint64_t ino2);
// Stores `path` under the key (the caller has checked it is absent).
void stat_hlink_add(stat_hlink_table* t, uint64_t dev, uint64_t ino, uint64_t ino2, std::string path);
// Empties the table.
void stat_hlink_clear(stat_hlink_table* t);

// A temporary a listing left out: its path (base_dir/name) and listed
// modification time.
struct stat_stale {
  std::string path;
  int64_t mtime = 0;
  bool operator==(const stat_stale&) const = default;
};

// Options of `str_2_stat`. The counters grow by the entries dropped.
struct str_2_stat_opt {
  uint8_t windows_target = 0;     // destination is a Windows host
  uint8_t detect_hardlinks = 0;   // turn repeated file identities into hard links
  uint64_t drop_files = 0;        // dropped entries other than directories
  uint64_t drop_dirs = 0;         // dropped directories
  uint64_t bad_names = 0;         // dropped for a name or hard link leaving its directory
  std::string base_dir;           // the listed directory's path on the destination side
  stat_hlink_table* hlinks = nullptr;  // not owned; needed for detect_hardlinks
  std::vector<stat_stale> stale;  // temporaries left out (caller clears)
};

// Parses `text` (stat lines separated by "\n", the last one may lack it;
// an empty remainder after the last "\n" is no line) and appends its items
// to `ms`. `opts` may be null: no Windows rules, no hard links, no counting.
//
// Always dropped (logged, and counted in bad_names when `opts` is given):
// an entry whose name (un-escaped) is empty, ".", "..", holds "/" or a NUL,
// and an entry that would become a hard link to a path climbing above its
// root.
// Left out without a count: a temporary of an interrupted write
// (os_tmp_name_is), whose path is added to opts->stale.
// For a Windows target also: a name holding a backslash, an entry of type 3.
//
// Returns 0, or -1 when a line does not give exactly 16 fields (logged
// "ret=%d error: ret!=16"); the items of the lines before it stay in `ms`.
int str_2_stat(std::string_view text, str_2_stat_opt* opts, mstat* ms);

// Appends one stream item per extended-data line of `entry.ext`
// ("stream\tkind\tsize", un-escaped) to `ms`: a copy of `entry` of that
// size (a directory's becomes a file), named `esc_name` (escaped) with the
// kind and stream parts. Lines that do not name a usable stream (an empty
// part, a "/" in the stream) are logged and skipped, so a listing from
// anywhere can be expanded.
void stat_add_stream_items(mstat* ms, const mstat_item& entry, const std::string& esc_name);

// The Windows-destination drop rule for one parsed entry (name as carried,
// tab-escaped): 1 (logged) when it must be dropped, else 0.
int libdir_stat_is_drop(const char* name, uint32_t type, uint32_t mode);

// 1 when an entry name (un-escaped) cannot be a single path component of
// the destination: empty, ".", "..", holding "/" or a NUL. Else 0.
int stat_name_is_unsafe(std::string_view name);

// 1 when the path (un-escaped, "/" separated) climbs above where it starts
// through ".." components (e.g. "../x", "a/../../x"). Else 0.
int stat_path_leaves_root(std::string_view path);
