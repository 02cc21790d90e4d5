// Small helpers shared by the fuzz entry points: silencing the expected
// refusal log lines, and an invariant check that stops the run (a crash to
// libFuzzer, a failed test to the corpus replay) with the broken condition.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "liblog/log2.h"

// Raises the log threshold once, so that parsers refusing bad input do not
// flood the output.
inline void fuzz_quiet_logs() {
  static const bool once = (log2_set_level(nullptr, LOG2_CRIT), true);
  (void)once;
}

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

// The text of `rest` before the first `sep` (all of it when there is
// none); `rest` keeps what follows the separator.
inline std::string_view fuzz_take(std::string_view& rest, char sep) {
  const size_t at = rest.find(sep);
  std::string_view piece = rest.substr(0, at);
  rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1);
  return piece;
}
