// Writing the listing stream.
#include "librdir/rdir_stream.h"

#include <charconv>

#include "libpal/string/str_escape.h"
#include "librdir/stat_line.h"

namespace {

template <class T>
void put_number(T value, std::string* out) {
  // A 64-bit number takes at most 20 characters with its sign, so to_chars always has room and its
  // error code needs no test.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// "<letter> <number>\r"
template <class T>
void put_letter_number(char letter, T value, std::string* out) {
  out->push_back(letter);
  out->push_back(' ');
  put_number(value, out);
  out->push_back(RDIR_STREAM_END);
}

}  // namespace

void rdir_stream_put_entry(const os_dirent& ent, bool prefixed, std::string* out) {
  stat_2_str_append(ent, prefixed ? 1 : 0, out);
}

void rdir_stream_put_list_end(int32_t code, std::string* out) {
  // No terminator follows the number, because the chunk reader takes all the text after the "\r"
  // as the code. This must therefore be the last text of its queue's listing.
  out->push_back(RDIR_STREAM_END);
  put_number(code, out);
}

void rdir_stream_put_open(std::string_view rel, std::string* out) {
  out->push_back(RDIR_REC_OPEN);
  out->push_back(' ');
  // Tab-escaped like the names of stat lines: a line feed, a carriage
  // return or a backslash in a directory's name would otherwise end or
  // change the record.
  str_escape_tab_append(rel.empty() ? std::string_view("/") : rel, out);
  out->push_back('\n');
}

void rdir_stream_put_dir_end(int32_t code, std::string* out) { put_letter_number(RDIR_REC_END, code, out); }

void rdir_stream_put_open_fail(int32_t code, std::string* out) {
  put_letter_number(RDIR_REC_OPEN_FAIL, code, out);
}

void rdir_stream_put_skipped(int64_t count, std::string* out) {
  put_letter_number(RDIR_REC_SKIPPED, count, out);
}

void rdir_stream_put_stream_end(std::string* out) { out->push_back(RDIR_STREAM_END); }
