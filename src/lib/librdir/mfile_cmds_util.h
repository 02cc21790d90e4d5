// Pieces shared by the batch commands (mfile_cmds*.cpp): splitting a list
// into lines, queueing a per-item result, and the result code of the last
// failure. Command thread only.
#pragma once
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/err/verr.h"
#include "librdir/mfile_cmds.h"

// Calls `fn(line)` for every non-empty line of `list` (the "\n" replaced by
// a NUL) until it returns false. False when a line stopped the list.
template <class F>
bool mfile_for_each_line(std::string& list, F fn) {
  char* p = list.data();
  char* end = p + list.size();
  while (p < end) {
    char* nl = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) nl = end;
    *nl = '\0';
    if (nl != p && !fn(p)) return false;
    p = nl + 1;
  }
  return true;
}

// Queues the per-item result "%d\t".
inline void mfile_put_ret(mfile_batch& b, int ret) {
  char text[16];
  int n = snprintf(text, sizeof text, "%d\t", ret);
  libmfile_put(b, text, static_cast<size_t>(n));
}

// The result code of the failure errno describes.
inline int32_t mfile_last_verr() { return os_verr_get(errno); }
