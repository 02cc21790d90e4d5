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
#include <string_view>

#include "libpal/os/listdir.h"

// Fields of a stat line.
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

// One stat line, read. Texts point into the line given to stat_line_parse,
// as carried (name and link tab-escaped, ext still escaped).
struct stat_line_fields {
  std::string_view name;
  std::string_view link;
  std::string_view ext;
  uint32_t type = 0;
  uint32_t mode = 0;
  uint32_t attrib = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  uint64_t ctime = 0;
  uint64_t mtime = 0;
  uint64_t atime = 0;
  uint64_t nlink = 0;
  uint64_t ino2 = 0;
  uint64_t ino = 0;
  uint64_t dev = 0;
};

// Reads one stat line (without its "\n"). The number of fields found when
// it is exactly STAT_LINE_FIELDS and every number field holds a number of
// its type (hexadecimal or decimal without prefix; size and nlink may be
// negative, read modulo 2^64); otherwise -1 and, in *fields_found, the
// number of fields found.
int stat_line_parse(std::string_view line, stat_line_fields* out, int* fields_found = nullptr);
