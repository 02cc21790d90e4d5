// One entry line of the server (tab-separated fields) parsed into an
// `os_dirent`: the long form of 19 fields (type, mode, uid, gid, atime,
// mtime, ctime, size, the three nanosecond parts, nlink, dev, rdev, ino,
// blksize, blocks, name, link) or the short form of 10 (type, mode, uid,
// gid, atime, mtime, ctime, size, name, link). Shared by the stat by path
// (long form, escaped names) and the classic directory reading (either
// form, names as they are). The stat by path may add a 20th field, the
// escaped attribute list (os_get_file_xattr_info's lines), when asked for
// it with OS_LS_XATTR.
#pragma once
#include <string_view>

#include "libpal/os/listdir.h"

enum class vozo_stat_form {
  short_form,  // 10 fields
  long_form,   // 19 fields
  long_xattr,  // 19 fields and the optional attribute list into os_dirent::xattr
};

// Fields of a long line that carries the attribute list.
inline constexpr int VOZO_STAT_LINE_XATTR = 20;

// Parses `line` (without its line end) into *out; names longer than
// OS_NAME_MAX and links longer than OS_PATH_MAX are cut. `escaped`: the
// name and link fields are C-style escaped. Returns the number of fields
// read (the caller decides how many it needs; *out is filled whatever the
// count).
int vozo_stat_line_parse(std::string_view line, vozo_stat_form form, bool escaped, os_dirent* out);
