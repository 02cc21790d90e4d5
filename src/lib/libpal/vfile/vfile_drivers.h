// The built-in driver tables of the file layer (private to libpal_vfile).
#pragma once
#include "libpal/vfile/os_file.h"

// The local-file driver ("file").
extern const os_file_ops g_os_file_local_ops;
// The extended-attribute stream driver ("xattr").
extern const os_file_ops g_os_file_xattr_ops;
// The special devices, in lookup order: "file" (the local driver), "stdin",
// "stdout", "stderr", "null", "zero", "random"; null-terminated.
extern const os_file_ops* const g_os_file_special_ops[];

// Creates every missing directory before the last "/" of `path` (mode
// 0755); 0, or -1 with errno set.
int os_file_make_parents(const char* path);

// The path an open works on: unless OS_FILE_RAW_PATH is set, a leading
// "file://" is dropped, "/" runs collapse and a path of "/" alone is "/";
// then it is cut to 4095 characters. Name bytes are never changed: a
// backslash or a blank is part of a name, so a file called "a\b " opens as
// itself.
std::string os_file_resolve_path(const char* path, uint32_t flags);
