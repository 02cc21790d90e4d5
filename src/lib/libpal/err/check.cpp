// The stack line of a failed soft assertion.
#include "libpal/err/check.h"

#include <execinfo.h>

#include <string>

// Captures up to 32 return addresses, drops its own frame and logs the others innermost first; a
// failed symbol lookup logs empty brackets.
void pl_log_stack(const char* tag) {
  void* frames[32];
  int n = backtrace(frames, 32);
  char** names = backtrace_symbols(frames, n);
  std::string text;
  for (int i = 1; names != nullptr && i < n; ++i) {
    if (!text.empty()) text += " <- ";
    text += names[i];
  }
  free(names);
  LOG2(LOG2_ERR, tag, "[%s]\n", text.c_str());
}
