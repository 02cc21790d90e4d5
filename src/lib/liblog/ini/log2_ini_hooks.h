// What the INI set-up needs from the log file sink beyond log2_ioctl: the
// file's open mode. Declared weak so that the set-up links (and leaves the
// mode alone) while the file sink does not provide it.
#pragma once
#include "liblog/log2.h"

// Sets the mode the log file is opened with: "w" truncates, "a" appends.
// 0, or -1 for another mode.
int log2_file_mode_set(log2_ctx* ctx, const char* mode) __attribute__((weak));
