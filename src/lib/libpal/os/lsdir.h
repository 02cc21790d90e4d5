// Sorted breadth-first walk of a local tree. Within one directory the
// subdirectories are reported before the other entries, each group in
// ascending byte order of the names; a directory's contents come only after
// those of every directory queued before it. Symbolic links to directories
// count as directories and are entered. A directory's names are read and
// sorted first; each entry is examined when its turn comes, so that a huge
// directory costs its names rather than a full record per entry.
//
// The walk runs entirely on the calling thread; its queue is local to the call.
#pragma once
#include <cstdint>

#include "libpal/os/listdir.h"

// Events given to the callback.
enum : int {
  OS_LSDIR_ENTER = 0,      // entering `dir`; data null
  OS_LSDIR_OPEN_FAIL = 1,  // `dir` could not be opened; code: verr of the failure
  OS_LSDIR_ENTRY = 2,      // one entry of `dir`; data: const os_dirent*
  OS_LSDIR_LEAVE = 3,      // leaving `dir`; code: verr of the reading's end status
  OS_LSDIR_DONE = 4,       // the walk is over; data: const int64_t* dropped directories
};

// Result of the callback for OS_LSDIR_ENTRY on a directory: do not descend.
inline constexpr int OS_LSDIR_SKIP = -3;

// `dir` is the path of the directory concerned (the root as given, joined
// with the names below it). Every other result of the callback is ignored.
using os_lsdir_cb = int (*)(const char* dir, int event, int code, const void* data, void* ctx);

// Walks `root` with the listing flags `flags` (listdir.h). A subdirectory
// whose joined path would exceed OS_PATH_MAX characters is not entered and
// counted as dropped. Gives 0; failures travel through the callback.
int os_lsdir_iterative_sort(const char* root, uint32_t flags, os_lsdir_cb callback, void* ctx);
// The same walk with every directory opened by os_opendir_beneath(base_fd,
// ...): `root` and the paths given to the callback are paths beneath
// `base_fd`, and nothing outside it is opened.
int os_lsdir_iterative_sort_beneath(int base_fd, const char* root, uint32_t flags, os_lsdir_cb callback, void* ctx);
