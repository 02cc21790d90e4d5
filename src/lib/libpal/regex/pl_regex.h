// A compiled POSIX extended regular expression (regcomp/regexec), owned by
// one object and freed with it.
//
// An object is used by one thread at a time (regexec may be called
// concurrently on one compiled expression, but the object does not promise
// it).
#pragma once
#include <regex.h>

#include <string>

class pl_regex {
 public:
  pl_regex() = default;
  ~pl_regex();
  pl_regex(const pl_regex&) = delete;
  pl_regex& operator=(const pl_regex&) = delete;

  // Compiles `pattern` (extended syntax, match only, no case when
  // `ignore_case`), replacing an earlier expression. Returns 0, or -1 and
  // the system's message in *err (when not null).
  int compile(const char* pattern, bool ignore_case, std::string* err);

  // True when the compiled expression matches somewhere in `text`; false
  // when nothing is compiled.
  bool search(const char* text) const;

 private:
  void clear();

  regex_t re_{};
  bool compiled_ = false;
};
