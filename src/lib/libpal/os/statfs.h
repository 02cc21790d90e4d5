// File-system capacity of a local path and the names of file-system types.
// No shared state; any thread.
#pragma once
#include <cstdint>
#include <string>

struct os_statfs_rec {
  uint32_t flags = 0;        // always 0
  uint32_t name_max = 255;   // longest name
  int64_t avail_bytes = 0;   // available to unprivileged users
  int64_t free_bytes = 0;
  int64_t total_bytes = 0;
  std::string fs_type;       // os_fs_type of the file system (at most 15 characters)
};

// Fills `out` for the file system that holds `path`, or its nearest existing
// ancestor when `path` does not exist. Gives 0, or -1 with errno set.
int os_statfs(const char* path, os_statfs_rec* out);
// The same for the file system that holds the open descriptor `fd` (an
// O_PATH descriptor will do). Gives 0, or -1 with errno set.
int os_fstatfs(int fd, os_statfs_rec* out);

// The type name of a Linux file-system magic number; "UNKOWN" (logged at
// verbose level) for a number not in the table. Static text.
const char* os_fs_type(uint64_t magic);
