// Writing stat lines from directory entries.
#include "librdir/stat_line.h"

#include <cinttypes>
#include <cstdio>

#include "libpal/string/str_escape.h"

uint32_t stat_attrib_of_type(uint32_t type) {
  if ((type & OS_TYPE_F_NOMODE) == 0) return 0x80;
  return (type & OS_TYPE_MASK) == OS_TYPE_DIR ? 0x1ed : 0x1a4;
}

int stat_2_str_append(const os_dirent& ent, int prefix, std::string* out) {
  const size_t start = out->size();
  const uint32_t type = static_cast<uint32_t>(ent.type);
  if (prefix) out->append((type & OS_TYPE_MASK) == OS_TYPE_DIR ? "D " : "F ");
  out->append(str_escape_tab(ent.name));
  out->push_back('\t');
  out->append(str_escape_tab(ent.link));

  char num[320];
  int n = snprintf(num, sizeof num,
                   "\t%x\t%x\t%x\t%" PRId64 "\t%" PRIx64 "\t%" PRIx64 "\t%" PRIx64 "\t%u\t%u"
                   "\t%" PRId64 "\t%" PRIx64 "\t%" PRIx64 "\t%" PRIx64 "\t",
                   type, ent.mode, stat_attrib_of_type(type), ent.size,
                   static_cast<uint64_t>(ent.ctime.sec), static_cast<uint64_t>(ent.mtime.sec),
                   static_cast<uint64_t>(ent.atime.sec), ent.uid, ent.gid, ent.nlink, uint64_t{0},
                   static_cast<uint64_t>(ent.ino), static_cast<uint64_t>(ent.dev));
  out->append(num, static_cast<size_t>(n));
  out->append(str_escape_tab(ent.xattr));
  out->push_back('\n');
  return static_cast<int>(out->size() - start);
}

int stat_2_str(const os_dirent& ent, int prefix, std::string* out) {
  out->clear();
  return stat_2_str_append(ent, prefix, out);
}
