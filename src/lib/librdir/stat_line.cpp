// Writing stat lines from directory entries.
#include "librdir/stat_line.h"

#include <charconv>
#include <cstdint>

#include "libpal/string/str_escape.h"

uint32_t stat_attrib_of_type(uint32_t type) {
  if ((type & OS_TYPE_F_NOMODE) == 0) return 0x80;
  return (type & OS_TYPE_MASK) == OS_TYPE_DIR ? 0x1ed : 0x1a4;
}

namespace {

// "\t" and the number in hexadecimal or decimal, appended.
template <class T>
void put_field(std::string* out, T value, int base) {
  char buf[24];
  buf[0] = '\t';
  const auto r = std::to_chars(buf + 1, buf + sizeof buf, value, base);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

int stat_2_str_append(const os_dirent& ent, int prefix, std::string* out) {
  const size_t start = out->size();
  const uint32_t type = static_cast<uint32_t>(ent.type);
  if (prefix) out->append((type & OS_TYPE_MASK) == OS_TYPE_DIR ? "D " : "F ");
  str_escape_tab_append(ent.name, out);
  out->push_back('\t');
  str_escape_tab_append(ent.link, out);
  // Fields 3 to 15: type, mode, attributes (hex), size (decimal), the three
  // times (hex), uid, gid (decimal), links (decimal), the spare inode word,
  // inode and device (hex).
  put_field(out, type, 16);
  put_field(out, ent.mode, 16);
  put_field(out, stat_attrib_of_type(type), 16);
  put_field(out, static_cast<int64_t>(ent.size), 10);
  put_field(out, static_cast<uint64_t>(ent.ctime.sec), 16);
  put_field(out, static_cast<uint64_t>(ent.mtime.sec), 16);
  put_field(out, static_cast<uint64_t>(ent.atime.sec), 16);
  put_field(out, ent.uid, 10);
  put_field(out, ent.gid, 10);
  put_field(out, static_cast<int64_t>(ent.nlink), 10);
  put_field(out, uint64_t{0}, 16);
  put_field(out, static_cast<uint64_t>(ent.ino), 16);
  put_field(out, static_cast<uint64_t>(ent.dev), 16);
  out->push_back('\t');
  str_escape_tab_append(ent.xattr, out);
  out->push_back('\n');
  return static_cast<int>(out->size() - start);
}

int stat_2_str(const os_dirent& ent, int prefix, std::string* out) {
  out->clear();
  return stat_2_str_append(ent, prefix, out);
}
