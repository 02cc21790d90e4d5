// The shell-style pattern matcher.
//
// One pass over pattern and name with a single back-track point: the place
// after the last '*' and the name position it was last tried at. On a
// mismatch the '*' absorbs one more name character and matching resumes
// there; without a '*' seen the match fails.
#include "libpal/regex/glob.h"

#include <cctype>
#include <string>
#include <string_view>

#include "liblog/log2.h"

namespace {

unsigned char fold(unsigned char c, bool ignore_case) {
  return ignore_case ? static_cast<unsigned char>(toupper(c)) : c;
}

enum class set_result { match, no_match, not_a_set };

// Matches `c` against the set that starts right after a '['; on success
// `*end` points after its ']'. A set never closed is not a set.
set_result match_set(const char* set, unsigned char c, bool ignore_case, const char** end) {
  bool negate = *set == '!';
  const char* p = negate ? set + 1 : set;
  bool hit = false;
  while (*p != ']') {
    if (*p == '\0') return set_result::not_a_set;
    unsigned char lo = fold(static_cast<unsigned char>(*p), ignore_case);
    unsigned char hi = lo;
    if (p[1] == '-' && p[2] != ']' && p[2] != '\0') {
      hi = fold(static_cast<unsigned char>(p[2]), ignore_case);
      p += 3;
    } else {
      p += 1;
    }
    if (lo <= c && c <= hi) hit = true;
  }
  *end = p + 1;
  return hit != negate ? set_result::match : set_result::no_match;
}

}  // namespace

bool pl_glob_match(const char* pattern, const char* name, bool ignore_case, bool verbose) {
  if (pattern == nullptr || name == nullptr) return false;
  const char* pat = pattern;
  const char* str = name;
  const char* back_pat = nullptr;  // after the last '*'
  const char* back_str = nullptr;  // where that '*' was last tried
  for (;;) {
    unsigned char c = fold(static_cast<unsigned char>(*str), ignore_case);
    unsigned char d = static_cast<unsigned char>(*pat);
    const char* next_pat = pat + 1;
    set_result set = set_result::not_a_set;
    bool ok;
    if (d == '*') {
      if (pat[1] == '\0') return true;  // a trailing '*' takes the rest at once
      back_pat = pat + 1;
      back_str = str;
      pat = back_pat;
      continue;
    }
    if (d == '?') {
      if (c == '\0') {
        if (verbose) LOG2(LOG2_DBG, "pal", "Wildcard: anything but nul");
        return false;
      }
      ok = true;
    } else if (d == '[' && (set = match_set(pat + 1, c, ignore_case, &next_pat)) != set_result::not_a_set) {
      if (c == '\0') {
        if (verbose) LOG2(LOG2_DBG, "pal", "Character class: No possible match");
        return false;
      }
      ok = set == set_result::match;
    } else {
      if (d == '\\' && pat[1] != '\0') {
        d = static_cast<unsigned char>(pat[1]);
        next_pat = pat + 2;
      }
      d = fold(d, ignore_case);
      if (d == c && c == '\0') return true;
      ok = d == c;
    }
    if (ok) {
      pat = next_pat;
      ++str;
      continue;
    }
    if (c == '\0' || back_pat == nullptr) {
      if (verbose) {
        // A NUL (the end of pattern or name) is shown as "\0" so that it
        // does not end the log line.
        char ds[2] = {static_cast<char>(d), '\0'};
        char cs[2] = {static_cast<char>(c), '\0'};
        LOG2(LOG2_DBG, "pal", "d=[%s] c=[%s] back_pat=%d return false", d != 0 ? ds : "\\0", c != 0 ? cs : "\\0",
             back_pat != nullptr ? 1 : 0);
      }
      return false;
    }
    // Let the last '*' absorb one more character and try again from there.
    pat = back_pat;
    str = ++back_str;
  }
}

bool pl_glob_match_list(const char* name, const char* patterns, bool ignore_case, bool verbose) {
  if (name == nullptr || patterns == nullptr) return false;
  std::string_view rest = patterns;
  for (;;) {
    size_t bar = rest.find('|');
    std::string one(rest.substr(0, bar));
    if (pl_glob_match(one.c_str(), name, ignore_case, verbose)) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}
