// `mstat`: the reference-counted list of parsed entries that `str_2_stat`
// fills from a block of stat lines, and its items.
//
// Ownership: `mstat_new` gives a list with one reference; every
// `mstat_ref_add` adds one; every `mstat_free` drops one and the list is
// deleted when the count reaches 0 (`mstat_ptr` does the final free).
// Items, names and links belong to the list; pointers into it stay valid
// while items are appended, until the list is cleared, split or freed.
// Threading: the reference count is atomic, so references may be taken and
// dropped from any thread; the contents must be changed by one thread at a
// time and not read while they change.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libpal/memory/chunk_array.h"
#include "libpal/string/inline_string.h"
#include "libpal/string/rare_string.h"

// Item flag: the item is a hard link to an earlier entry; `link` holds that
// entry's composite path.
inline constexpr uint16_t MSTAT_F_HARDLINK = 0x100;
// Item flag (with hard-link detection): the item is the first path seen of
// a file that has further names, which later items may link to.
inline constexpr uint16_t MSTAT_F_LINKED = 0x200;

// One parsed entry.
//
// `name` is a composite name in escaped text form: the entry name as the
// stat line carries it (tab-escaped) followed by the four characters
// "\0\0" (backslash, zero, backslash, zero); an item made from an
// extended-data line is "<name>\0<kind>\0<stream>\0\0". Un-escaping gives
// NUL-separated parts (see os_pathzz_split). `link` is the symbolic-link
// target as carried (tab-escaped), or for a hard link the earlier entry's
// composite path in the same escaped form, or empty.
// A listing keeps an item per entry, so it holds only what the engine uses
// later: inode, device and link count serve while the stat
// line is parsed (hard links are matched then) and are not kept.
struct mstat_item {
  inline_string name;  // most names fit in place
  rare_string link;   // mostly empty: one pointer then
  uint32_t type = 0;  // type word
  uint32_t mode = 0;
  uint32_t attrib = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint16_t flags = 0;  // MSTAT_F_HARDLINK, MSTAT_F_LINKED
  uint64_t size = 0;  // 0 for a hard link
  int64_t atime = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;
  rare_string ext;  // extended-data text as received (un-escaped)
};

struct mstat {
  std::atomic<int> ref{1};
  size_t count = 0;  // stored items
  size_t links = 0;  // stored items with MSTAT_F_HARDLINK
  int failed = 0;    // items that could not be stored
  chunk_array<mstat_item> items;  // `count` items; grows as they come, never moving
};

// A new empty list holding one reference.
mstat* mstat_new();
// Adds a reference.
void mstat_ref_add(mstat* ms);
// Drops a reference (never below 0); deletes the list when none is left.
// A null list is ignored.
void mstat_free(mstat* ms);

struct mstat_deleter {
  void operator()(mstat* ms) const { mstat_free(ms); }
};
// Owning handle of one reference.
using mstat_ptr = std::unique_ptr<mstat, mstat_deleter>;

// Appends a copy of `item` (name and link copied). Counts hard links.
// Returns the stored item, or null when it could not be stored (memory
// exhausted); `failed` is then incremented.
mstat_item* mstat_cp_alloc(mstat* ms, const mstat_item& item);
// The same, taking the item's strings instead of copying them.
mstat_item* mstat_cp_alloc(mstat* ms, mstat_item&& item);

// The items and, in *count, their number.
chunk_array<mstat_item>& mstat_get_item(mstat* ms, size_t* count);

// Empties the list: count, links and failed to 0.
void mstat_clear(mstat* ms);

// Takes the hard-link items out of the list: the remaining items keep
// their order, `count` drops by the number of links and `links` becomes 0.
// Returns a map from each hard-link item's name to its link.
std::map<std::string, std::string> mstat_split_hardlinks(mstat* ms);
