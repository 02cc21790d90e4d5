// The stat line: the 16-field tab-separated text form of one directory
// entry, as enumerations (local and remote) deliver it.
//
// Fields, in order (types of the typed field codec):
//   name str (tab-escaped), link str (tab-escaped), type x32, mode x32,
//   attrib x32, size u64 (written signed decimal), ctime x64, mtime x64,
//   atime x64, uid u32, gid u32, nlink u64 (written signed decimal),
//   ino2 x64 (always 0 here), ino x64, dev x64, ext estr
// and a closing "\n". With the prefix flag the line starts with "D " for a
// directory and "F " for anything else.
//
// Stateless; any thread.
#pragma once
#include <cstdint>
#include <string>

#include "libpal/os/listdir.h"

// Type list that reads a stat line; exactly STAT_LINE_FIELDS must be read.
inline constexpr const char* STAT_LINE_TYPES =
    "str|str|x32|x32|x32|u64|x64|x64|x64|u32|u32|u64|x64|x64|x64|estr";
inline constexpr int STAT_LINE_FIELDS = 16;

// The attribute value written for a type word: 0x80 when the mode is a
// POSIX mode (OS_TYPE_F_NOMODE clear), otherwise the default mode 0755 for
// a directory and 0644 for anything else.
uint32_t stat_attrib_of_type(uint32_t type);

// Clears `out` and writes the stat line of `ent` into it, "\n" included;
// `prefix` non-zero puts "D " or "F " first. The extended data written in
// field 16 is `ent.xattr` (lines "name\tkind\tsize\n"). Returns the length
// of the line.
int stat_2_str(const os_dirent& ent, int prefix, std::string* out);

// The same, appending to `out` instead of clearing it (for callers that
// collect many lines into one chunk). Returns the length appended.
int stat_2_str_append(const os_dirent& ent, int prefix, std::string* out);
