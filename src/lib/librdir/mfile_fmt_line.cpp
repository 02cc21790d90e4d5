// Batch request and result lines: directory-create, write, write result
// and read-list lines.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "liblog/log2.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/tframe/sep_val.h"
#include "librdir/mfile_fmt.h"

namespace {

// Appends the metadata fields shared by both line kinds, each after a tab:
// type, mode, attrib, ctime, mtime, atime, uid, gid.
void append_attr(std::string* out, const os_stat_attr& a) {
  // The longest text is 100 characters: 27 for three tabbed 32-bit hex fields, 51 for three 64-bit
  // ones and 22 for two decimal ids. It fits with its NUL, so the length snprintf returns can be
  // used for the append as it stands; a new field needs this sum done again.
  char num[160];
  // The times are printed as their unsigned 64-bit pattern, so a time of -1 travels as
  // ffffffffffffffff.
  int n = snprintf(num, sizeof num, "\t%x\t%x\t%x\t%" PRIx64 "\t%" PRIx64 "\t%" PRIx64 "\t%u\t%u", a.type, a.mode,
                   a.attrib, static_cast<uint64_t>(a.ctime), static_cast<uint64_t>(a.mtime),
                   static_cast<uint64_t>(a.atime), a.uid, a.gid);
  out->append(num, static_cast<size_t>(n));
}

}  // namespace

int libmfile_dir_scanf(char* line, std::string* name, os_stat_attr* attr) {
  char* esc_name = nullptr;
  int ret = str_scanf_sep_val(line, "\t", 0, "str|x32|x32|x32|x64|x64|x64|u32|u32", &esc_name, &attr->type,
                              &attr->mode, &attr->attrib, &attr->ctime, &attr->mtime, &attr->atime, &attr->uid,
                              &attr->gid);
  if (ret != 9) {
    LOG2(LOG2_ERR, "rdir", "ret=%d error: ret!=9", ret);
    return -1;
  }
  *name = str_unescape(esc_name);
  // A directory line has no link field, so a reused record would otherwise keep the link of an
  // earlier write line.
  attr->link.clear();
  return 0;
}

int libmfile_dir_sprintf(std::string* out, std::string_view name, const os_stat_attr& attr) {
  out->append(str_escape_tab(name));
  append_attr(out, attr);
  return 0;
}

// The line is split at its tabs before name and link are un-escaped, so a tab inside a name cannot
// shift the fields. The three outputs besides the numeric attributes are set only once all 11
// fields are found.
int libmfile_write_scanf(char* line, std::string* name, std::string_view* data_b64, os_stat_attr* attr) {
  char* esc_name = nullptr;
  char* esc_link = nullptr;
  char* data = nullptr;
  int ret = str_scanf_sep_val(line, "\t", 0, "str|str|x32|x32|x32|x64|x64|x64|u32|u32|str", &esc_name, &esc_link,
                              &attr->type, &attr->mode, &attr->attrib, &attr->ctime, &attr->mtime, &attr->atime,
                              &attr->uid, &attr->gid, &data);
  if (ret != 11) {
    LOG2(LOG2_ERR, "rdir", "ret=%d error: ret!=11", ret);
    return -1;
  }
  *name = str_unescape(esc_name);
  attr->link = str_unescape(esc_link);
  *data_b64 = data;
  return 0;
}

int libmfile_write_sprintf(std::string* out, std::string_view name, const os_stat_attr& attr, const void* data,
                           size_t len) {
  std::vector<char> b64;
  if (len > 0) {
    b64.resize(PL_BASE64_ENCODE_LEN(len));
    // Encoding comes before the first append, so a failure leaves the caller's string unchanged.
    if (str_base64_encode(data, len, b64.data(), b64.size()) < 0) return -1;
  }
  out->append(str_escape_tab(name));
  out->push_back('\t');
  out->append(str_escape_tab(attr.link));
  append_attr(out, attr);
  out->push_back('\t');
  // The text is appended up to its NUL, not to the full size of the buffer. With no data the line
  // ends in the tab above, which keeps the field count at 11.
  if (len > 0) out->append(b64.data());
  return 0;
}

void libmfile_write_info_sprintf(std::string* out, int stage, int value) {
  char num[32];
  int n = snprintf(num, sizeof num, "%d\t%d\n", stage, value);
  out->append(num, static_cast<size_t>(n));
}

int libmfile_write_get_info(const char* text, int* stage, int* value, size_t* consumed) {
  const char* nl = strchr(text, '\n');
  // For "0\t12\n" the length is 4 and the consumed count 5, the start of the next line. The count
  // is set before the scan, so a malformed line can be stepped over too.
  const size_t len = nl != nullptr ? static_cast<size_t>(nl - text) : strlen(text);
  *consumed = len + 1;
  // The scan needs a writable buffer and the caller's text is const, so it works on a copy.
  std::string line(text, len);
  int ret = str_scanf_sep_val(line.data(), "\t", 0, "int|int", stage, value);
  if (ret != 2) {
    LOG2(LOG2_ERR, "rdir", "ret=%d error: ret!=2", ret);
    return -1;
  }
  return 0;
}

void libmfile_read_sprintf(std::string* out, std::string_view name, uint32_t len, std::optional<int64_t> mtime) {
  out->append(str_escape_tab(name));
  char num[48];
  int n = snprintf(num, sizeof num, "\t%u", len);
  out->append(num, static_cast<size_t>(n));
  if (!mtime) return;
  n = snprintf(num, sizeof num, "\t%lld", static_cast<long long>(*mtime));
  out->append(num, static_cast<size_t>(n));
}

std::optional<int64_t> libmfile_read_listed_mtime(const char* after) {
  if (after == nullptr || *after != '\t') return std::nullopt;
  const char* digits = after + 1;
  const char* d = *digits == '-' ? digits + 1 : digits;
  // Eighteen digits always fit in 63 bits, so strtoll cannot overflow. A further tab after the
  // time fails the digit check.
  if (*d == '\0' || strspn(d, "0123456789") != strlen(d) || strlen(d) > 18) return std::nullopt;
  return static_cast<int64_t>(strtoll(digits, nullptr, 10));
}

int libmfile_read_scanf(char* line, std::string* name, uint64_t* len, std::optional<int64_t>* mtime) {
  char* tab = strchr(line, '\t');
  char* digits = tab != nullptr ? tab + 1 : nullptr;
  char* more = digits != nullptr ? strchr(digits, '\t') : nullptr;
  std::optional<int64_t> listed;
  if (more != nullptr && mtime != nullptr) listed = libmfile_read_listed_mtime(more);
  // Cutting here leaves only the length in the digits: "a\t12\t99" gives 12 and a listed time of
  // 99. Without a usable time, or when the caller passes no mtime, the tab stays and the digit
  // check below refuses the line.
  if (more != nullptr && listed) *more = '\0';
  // The largest 19-digit number is below 2^64, so strtoull cannot overflow.
  const bool number = digits != nullptr && *digits != '\0' && strspn(digits, "0123456789") == strlen(digits) &&
                      strlen(digits) <= 19;
  if (!number) {
    // The tab is put back so that the log shows the whole line.
    if (more != nullptr && listed) *more = '\t';
    LOG2(LOG2_ERR, "rdir", "[%s] error: not a read line", line);
    return -1;
  }
  *tab = '\0';
  *name = str_unescape(line);
  *len = strtoull(digits, nullptr, 10);
  if (mtime != nullptr) *mtime = listed;
  return 0;
}
