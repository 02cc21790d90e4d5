// The entries a run could not handle, named for the console: each failed
// entry's path and reason, kept for the first 20 distinct paths (and a
// count of the rest), printed as one `warning:` line each when the run ends.
//
// Any thread; the list has its own lock.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class cdir_failures {
 public:
  static constexpr size_t kShown = 20;

  // Notes one failed entry: `path` names it (a repeat of a kept path is
  // dropped), `line` is its warning text ("PATH: REASON").
  void note(std::string_view path, std::string line);

  // The warning lines: the kept ones, then "and N more" when there were
  // more. Lines whose path is `except` (the error that stopped the run,
  // which its own line names) are left out.
  std::vector<std::string> lines(std::string_view except = {}) const;

  // How many failed entries were noted in all.
  int64_t noted() const;

 private:
  struct entry {
    std::string path;
    std::string line;
  };
  mutable std::mutex mu_;
  std::vector<entry> kept_;  // guarded by mu_
  int64_t more_ = 0;         // guarded by mu_
};
