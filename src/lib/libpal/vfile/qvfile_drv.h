// The stream drivers of the buffered-stream layer (private to
// libpal_vfile): number 0 adapts `os_file`, number 1 reads NUL-terminated
// text held in memory.
#pragma once
#include <cstdint>

struct qvfile_drv {
  int (*mount)(void* user);   // empty for both drivers
  int (*umount)(void* user);  // empty for both drivers
  uintptr_t (*open)(void* user, const char* path_or_text, uint32_t flags);  // handle or 0
  int (*close)(uintptr_t h);                                                // 0 or -1
  int64_t (*size)(uintptr_t h);
  int64_t (*seek)(uintptr_t h, int64_t off, int whence);  // new position or negative
  int64_t (*read)(uintptr_t h, void* buf, int64_t len);   // count, 0 at the end, or -1
  int64_t (*write)(uintptr_t h, const void* buf, int64_t len);
  int (*sync)(uintptr_t h);
  void* user;
};

enum { QVFILE_DRV_LOCAL = 0, QVFILE_DRV_MEMORY = 1 };

extern const qvfile_drv g_qvfile_drv[2];
