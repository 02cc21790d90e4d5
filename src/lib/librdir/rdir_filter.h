// Include and exclude rules of the directory enumerator: a filter set per
// kind (files, directories) and the acceptance test of one entry.
//
// Candidate paths are relative to the enumeration root and start with "/"
// ("/sub/name", with a trailing "/" for a directory); patterns are
// case-insensitive globs whose "*" also matches "/", and a pattern may hold
// alternatives separated by "|".
//
// Plain values; the functions keep no state. A set is read-only once built,
// so any thread may test against it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "libpal/os/listdir.h"

// What a filter set holds.
enum : int {
  RDIR_FILTER_NONE = 0,     // no patterns: everything passes
  RDIR_FILTER_INCLUDE = 1,  // include patterns only
  RDIR_FILTER_EXCLUDE = 2,  // exclude patterns only
  RDIR_FILTER_BOTH = 3,     // both
};

struct rdir_filter_set {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  int state = RDIR_FILTER_NONE;
};

// Builds a set from two tab-separated pattern lists (empty pieces ignored).
rdir_filter_set rdir_filter_build(std::string_view include, std::string_view exclude);

// True when `path` leads to `pattern`: compared letter by letter (ASCII
// letters without case, other characters exactly) up to the end of the
// pattern or its first space, where the path must be exhausted too; a path
// that ends earlier is a prefix.
bool rdir_path_is_pattern_prefix(std::string_view path, std::string_view pattern);

// True when `path` passes the set. `dir_mode` admits, with include patterns
// only, a directory path that leads to an include pattern, so that the
// directories above included entries are entered.
bool rdir_filter_pass(const rdir_filter_set& set, const std::string& path, bool dir_mode);

// Acceptance of the entry `ent` of the directory `rel` (relative to the
// root, "" for the root): "." and ".." never; a directory when it passes the
// directory set; anything else when the directory set has no patterns or
// passes it in file mode, and it passes the file set. A refused entry is
// logged ("filter_drop [%s]"). `scratch` is reused for the candidate path.
bool rdir_dirent_need_add(const rdir_filter_set& files, const rdir_filter_set& dirs, std::string_view rel,
                          const os_dirent& ent, std::string* scratch);
