// Include and exclude rules of the directory enumerator.
#include "librdir/rdir_filter.h"

#include <algorithm>

#include "liblog/log2.h"
#include "libpal/regex/glob.h"

namespace {

// Empty pieces are dropped, so "a\t\tb\t" gives "a" and "b", and a list of tabs alone counts as no
// patterns.
std::vector<std::string> split_tabs(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t tab = list.find('\t');
    std::string_view piece = list.substr(0, tab);
    if (!piece.empty()) out.emplace_back(piece);
    if (tab == std::string_view::npos) break;
    list.remove_prefix(tab + 1);
  }
  return out;
}

bool any_match(const std::vector<std::string>& patterns, const std::string& path) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    return pl_glob_match_list(path.c_str(), p.c_str(), true);
  });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

rdir_filter_set rdir_filter_build(std::string_view include, std::string_view exclude) {
  rdir_filter_set set;
  set.include = split_tabs(include);
  set.exclude = split_tabs(exclude);
  // The two bits add up: with both lists filled, 1 | 2 is RDIR_FILTER_BOTH, which rdir_filter_pass
  // handles in its default branch.
  set.state = (set.include.empty() ? 0 : RDIR_FILTER_INCLUDE) | (set.exclude.empty() ? 0 : RDIR_FILTER_EXCLUDE);
  return set;
}

// Walks both strings in step: "/docs/" leads to "/Docs/a.txt" because the path runs out first,
// while "/docs/x/" fails at "x" against "a".
bool rdir_path_is_pattern_prefix(std::string_view path, std::string_view pattern) {
  for (size_t i = 0;; ++i) {
    // Tested before the path's end, so that pattern[i] below stays in range and equal strings
    // return true.
    if (i == pattern.size() || pattern[i] == ' ') return i == path.size();
    if (i == path.size()) return true;
    if (ascii_lower(path[i]) != ascii_lower(pattern[i])) return false;
  }
}

bool rdir_filter_pass(const rdir_filter_set& set, const std::string& path, bool dir_mode) {
  switch (set.state) {
    case RDIR_FILTER_NONE:
      return true;
    case RDIR_FILTER_INCLUDE:
      if (any_match(set.include, path)) return true;
      // Without this a directory "/docs/" would be refused under the include "/docs/a.txt", and
      // the walk would never reach the file.
      return dir_mode && std::any_of(set.include.begin(), set.include.end(), [&](const std::string& p) {
               return rdir_path_is_pattern_prefix(path, p);
             });
    case RDIR_FILTER_EXCLUDE:
      return !any_match(set.exclude, path);
    default:
      // An exclude match wins over an include, and dir_mode has no effect here.
      return !any_match(set.exclude, path) && any_match(set.include, path);
  }
}

bool rdir_dirent_need_add(const rdir_filter_set& files, const rdir_filter_set& dirs, std::string_view rel,
                          const os_dirent& ent, std::string* scratch) {
  if (ent.name == "." || ent.name == "..") return false;
  const bool is_dir = (ent.type & OS_TYPE_MASK) == OS_TYPE_DIR;
  std::string& path = *scratch;
  // rel "/sub" and a directory "x" give "/sub/x/"; an empty rel still yields the leading "/".
  path.assign(rel);
  path += '/';
  path += ent.name;
  if (is_dir) path += '/';
  bool pass;
  if (is_dir) {
    pass = rdir_filter_pass(dirs, path, true);
  } else {
    pass = rdir_filter_pass(dirs, path, false) && rdir_filter_pass(files, path, false);
  }
  if (!pass) LOG2(LOG2_DBG, "rdir", "filter_drop [%s]", path.c_str());
  return pass;
}
