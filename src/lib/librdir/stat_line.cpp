// Writing stat lines from directory entries.
#include "librdir/stat_line.h"

#include <charconv>
#include <cstdint>

#include "libpal/string/str_escape.h"

uint32_t stat_attrib_of_type(uint32_t type) {
  // The flag is tested before the type, so a directory without it gets 0x80 as well.
  if ((type & OS_TYPE_F_NOMODE) == 0) return 0x80;
  return (type & OS_TYPE_MASK) == OS_TYPE_DIR ? 0x1ed : 0x1a4;
}

namespace {

// "\t" and the number in hexadecimal or decimal, appended.
template <class T>
void put_field(std::string* out, T value, int base) {
  // The tab and the longest 64-bit number, 20 characters in decimal or 16 digits in hexadecimal,
  // fit, so to_chars cannot run out of room.
  char buf[24];
  buf[0] = '\t';
  const auto r = std::to_chars(buf + 1, buf + sizeof buf, value, base);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

int stat_2_str_append(const os_dirent& ent, int prefix, std::string* out) {
  // `out` may already hold earlier lines of a batch; the start is kept so that the result counts
  // this line only, prefix included.
  const size_t start = out->size();
  const uint32_t type = static_cast<uint32_t>(ent.type);
  if (prefix) out->append((type & OS_TYPE_MASK) == OS_TYPE_DIR ? "D " : "F ");
  // The text fields are written through the escaping function because a raw tab in a name would
  // add a field, and stat_line_parse refuses a line with a wrong count.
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
  // The cast makes a negative time come out without a minus sign, -1 as ffffffffffffffff.
  put_field(out, static_cast<uint64_t>(ent.ctime.sec), 16);
  put_field(out, static_cast<uint64_t>(ent.mtime.sec), 16);
  put_field(out, static_cast<uint64_t>(ent.atime.sec), 16);
  put_field(out, ent.uid, 10);
  put_field(out, ent.gid, 10);
  put_field(out, static_cast<int64_t>(ent.nlink), 10);
  // The entry has no value for this word, but the field must stay so that inode and device keep
  // their places; stat_line_parse reads it as ino2.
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

namespace {

// A whole number of base `base`, nothing else.
template <class T>
bool read_number(std::string_view text, int base, T* value) {
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// A decimal 64-bit value written signed: a negative one is kept modulo 2^64.
bool read_signed_u64(std::string_view text, uint64_t* value) {
  // from_chars takes no minus sign for an unsigned type, so such text is read as signed first:
  // "-1" gives 18446744073709551615. This undoes the writer's cast of size and link count to
  // int64_t.
  if (!text.empty() && text[0] == '-') {
    int64_t v = 0;
    if (!read_number(text, 10, &v)) return false;
    *value = static_cast<uint64_t>(v);
    return true;
  }
  return read_number(text, 10, value);
}

}  // namespace

int stat_line_parse(std::string_view line, stat_line_fields* out, int* fields_found) {
  std::string_view f[STAT_LINE_FIELDS + 1];
  int n = 0;
  size_t pos = 0;
  for (;;) {
    const size_t tab = line.find('\t', pos);
    // Pieces beyond the array are counted but not stored, so an overlong line cannot write past it
    // and fields_found still gets the true count.
    if (n <= STAT_LINE_FIELDS) f[n] = line.substr(pos, tab == std::string_view::npos ? tab : tab - pos);
    ++n;
    // The piece after the last tab counts too: an empty last field is still a field, and an empty
    // line has one.
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
  if (fields_found != nullptr) *fields_found = n;
  if (n != STAT_LINE_FIELDS) return -1;
  // The text fields are handed over as they stand in the line, still escaped.
  out->name = f[0];
  out->link = f[1];
  out->ext = f[15];
  const bool ok = read_number(f[2], 16, &out->type) && read_number(f[3], 16, &out->mode) &&
                  read_number(f[4], 16, &out->attrib) && read_signed_u64(f[5], &out->size) &&
                  read_number(f[6], 16, &out->ctime) && read_number(f[7], 16, &out->mtime) &&
                  read_number(f[8], 16, &out->atime) && read_number(f[9], 10, &out->uid) &&
                  read_number(f[10], 10, &out->gid) && read_signed_u64(f[11], &out->nlink) &&
                  read_number(f[12], 16, &out->ino2) && read_number(f[13], 16, &out->ino) &&
                  read_number(f[14], 16, &out->dev);
  // The chain stops at the first number that fails, so after -1 `out` may be partly filled and
  // must not be used.
  return ok ? n : -1;
}
