// Parsing the server's entry lines through the checked typed-field reader.
#include "libqvsd/vozo_stat_line.h"

#include <cstdint>
#include <string>

#include "libpal/tframe/sep_val.h"

// Splits one tab-separated entry line into typed fields and builds an os_dirent from them. The
// form selects the type list and so the highest field count, and `escaped` selects whether the
// texts are unescaped. *out is replaced even after a short line, so the caller has to judge the
// returned count.
int vozo_stat_line_parse(std::string_view line, vozo_stat_form form, bool escaped, os_dirent* out) {
  // The reader wants a zero-terminated text, which a string_view does not promise.
  const std::string text(line);
  uint32_t type = 0, ans = 0, mns = 0, cns = 0;
  uint64_t at = 0, mt = 0, ct = 0, size = 0, nlink = 0, dev = 0, rdev = 0, ino = 0, blksize = 0, blocks = 0;
  os_dirent d;
  int n;
  if (form != vozo_stat_form::short_form) {
    // Only the stat by path may carry the attribute list: a type list of 19
    // words stops the reader before a 20th field anywhere else.
    std::string fmt = escaped ? "u32|u32|u32|u32|u64|u64|u64|u64|u32|u32|u32|u64|u64|u64|u64|u64|u64|estr|estr"
                              : "u32|u32|u32|u32|u64|u64|u64|u64|u32|u32|u32|u64|u64|u64|u64|u64|u64|str|str";
    if (form == vozo_stat_form::long_xattr) fmt += escaped ? "|estr" : "|str";
    // The pointers must match the type list word for word. d.xattr is passed for 19-word lists
    // too, where no word refers to it.
    n = str_scanf_sep_val_copy(text.c_str(), "\t", 0, fmt.c_str(), &type, &d.mode, &d.uid, &d.gid, &at, &mt, &ct,
                               &size, &ans, &mns, &cns, &nlink, &dev, &rdev, &ino, &blksize, &blocks, &d.name, &d.link,
                               &d.xattr);
  } else {
    const char* fmt = escaped ? "u32|u32|u32|u32|u64|u64|u64|u64|estr|estr" : "u32|u32|u32|u32|u64|u64|u64|u64|str|str";
    n = str_scanf_sep_val_copy(text.c_str(), "\t", 0, fmt, &type, &d.mode, &d.uid, &d.gid, &at, &mt, &ct, &size,
                               &d.name, &d.link);
  }
  d.type = static_cast<int32_t>(type);
  d.size = static_cast<int64_t>(size);
  // The short form has no nanosecond fields; its parts stay at the 0 they were initialised with.
  d.atime = {static_cast<int64_t>(at), ans};
  d.mtime = {static_cast<int64_t>(mt), mns};
  d.ctime = {static_cast<int64_t>(ct), cns};
  d.nlink = static_cast<int64_t>(nlink);
  d.dev = static_cast<int64_t>(dev);
  d.rdev = static_cast<int64_t>(rdev);
  d.ino = static_cast<int64_t>(ino);
  d.blksize = static_cast<int64_t>(blksize);
  d.blocks = static_cast<int64_t>(blocks);
  if (d.name.size() > OS_NAME_MAX) d.name.resize(OS_NAME_MAX);
  if (d.link.size() > OS_PATH_MAX) d.link.resize(OS_PATH_MAX);
  *out = std::move(d);
  return n;
}
