// Escaping of field text inside tab-separated records, and the C-style
// unescaping that reads it back.
//
// Tab escaping turns '\\' into "\\\\" and NUL, backspace, tab, line feed,
// form feed and carriage return into "\\0", "\\b", "\\t", "\\n", "\\f", "\\r";
// every other byte stays. The result never holds a tab or a line break. A NUL
// that is followed by an octal digit is written "\\000", so that the digit is
// not read back as part of the escape.
//
// Unescaping reads after a backslash: a b e f n r t v, the quote characters,
// '?' and '\\' as themselves, one to three octal digits, or x/u/U followed by
// any number of hexadecimal digits (kept modulo 256). Any other character is
// logged ("unknown escape sequence: ...") and stands for itself; a backslash
// that ends the text stays a backslash.
//
// All functions keep no state and may be called from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Writes the escaped form of `src` into `dst` (NUL-terminated), byte by
// byte; stops before the first escaped byte that no longer fits in
// `dst_size` - 1 characters. Returns the length written (without the NUL),
// -1 when `dst` is null or `dst_size` is 0.
int str_escape_tab_buf(std::string_view src, char* dst, size_t dst_size);

// The length of the escaped form of `src` (without a NUL).
size_t str_escape_tab_len(std::string_view src);

// The escaped form of `src` as a new string.
std::string str_escape_tab(std::string_view src);
// The same escaping appended to `*out` (no temporary: for writers of many
// lines).
void str_escape_tab_append(std::string_view src, std::string* out);

// Escapes a multi-part name: parts each ended by a NUL, the whole ended by
// an empty part ("a\0b\0\0"), with all its NULs, so "a\0b\0\0" gives
// "a\\0b\\0\\0". `len` is the number of bytes of `src` that may be read.
// An empty name (len 0 or a NUL first byte) gives "\\0\\0". When the end of
// the name does not lie within `len`, logs "[%s] error: not zz end", writes
// "\\0\\0" and returns -1. Otherwise returns the length written; the output
// is cut like str_escape_tab_buf's.
int str_escape_tab_zz_buf(const char* src, size_t len, char* dst, size_t dst_size);

// Unescapes the C string `src` into `buf` of `blen` bytes. On success
// returns 0 and stores in *len_out (when not null) the length of the
// unescaped text including its terminating NUL (the text itself may hold
// NULs). When it does not fit, logs "blen=%d error: too small", leaves an
// empty text in `buf` (when blen > 0) and returns -1.
int str_unescape_cstr_buf(const char* src, char* buf, size_t blen, size_t* len_out);

// The unescaped form of `src`, read up to its first NUL, as a new string
// (the result may hold NULs).
std::string str_unescape(std::string_view src);
// The same written into `dst`, which has room for src.size() bytes (the
// result is never longer) and may be src.data() itself; returns the
// result's length. Nothing is read beyond `src`: for text off the wire.
size_t str_unescape_to(std::string_view src, char* dst);

// Orders the unescaped forms of escaped C strings (as str_unescape gives
// them) like std::string::compare would, without building them: negative,
// 0 or positive. The second form compares with a text that is already
// plain.
int str_unescaped_compare(const char* a, const char* b);
int str_unescaped_compare(const char* escaped, std::string_view plain);

// The first 16 bytes of the unescaped form of the C string `escaped`, as
// two big-endian numbers (missing bytes are 0): ordering two texts by them
// orders their unescaped forms wherever the numbers differ; where they are
// equal, str_unescaped_compare decides. Sorting many names by these first
// needs few full comparisons.
struct str_prefix_key {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool operator==(const str_prefix_key&) const = default;
  bool operator<(const str_prefix_key& o) const { return hi != o.hi ? hi < o.hi : lo < o.lo; }
};
str_prefix_key str_unescaped_prefix_key(const char* escaped);

// Unescapes the C string `text` in place (the result is never longer) and
// returns the length of the result without its terminating NUL.
size_t str_unescape_inplace(char* text);
