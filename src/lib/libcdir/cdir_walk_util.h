// Helpers of the tree walk: ordering and lookup of stat lists by name, and
// the path of a directory relative to its side's root.
//
// Order: list items are compared by their composite names un-escaped into
// NUL-separated parts ("name\0\0", "name\0X\0attr\0\0"), byte by byte. This
// is the plain byte order of the entry names, and it keeps every entry
// directly before its own stream and attribute items.
//
// Pure functions on lists owned by the caller; one thread per list.
#pragma once
#include <string>
#include <string_view>

#include "libpal/os/listdir.h"
#include "librdir/stat_mstat.h"

// The sort key of an item name (its un-escaped composite form).
std::string cdir_name_key(std::string_view escaped_name);
// Whether a composite name has a kind part: a stream or an extended
// attribute of an entry rather than the entry itself.
bool cdir_has_kind_part(std::string_view escaped_name);

// The metadata record `d` (a root, or a single file) as a list item named
// `name` (escaped form).
mstat_item cdir_item_of(const os_dirent& d, std::string_view name);

// Sorts the items of `ms` (null is ignored) ascending by cdir_name_key.
void cdir_mstat_sort(mstat* ms);

// Binary search for the item whose key is `key` in a list sorted by
// cdir_mstat_sort. The item, or null (also for a null list).
const mstat_item* cdir_mstat_find(mstat* ms, std::string_view key);
// The same for keys mostly asked in ascending order, as when one sorted
// list is walked against another: the search starts where the last one
// (`*hint`, 0 at first) ended and gallops on, about one comparison per key;
// a key before that place is still found.
const mstat_item* cdir_mstat_find_near(mstat* ms, std::string_view key, size_t* hint);

// The path of `dir` below `root`, without leading "/"; "" for the root
// itself. Only "/" separates (a backslash belongs to a name). A `dir`
// outside `root` is given back whole.
std::string cdir_rel_path(std::string_view root, std::string_view dir);
