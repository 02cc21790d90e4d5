// Tab escaping and C-style unescaping of field text.
#include "libpal/string/str_escape.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "liblog/log2.h"

namespace {

// The escaped form of one byte; `next` is the byte after it (or -1 at the
// end), needed to keep a NUL apart from a following octal digit. Returns the
// number of characters written into `piece` (1 to 4).
size_t escape_byte(unsigned char c, int next, char piece[4]) {
  char e = 0;
  switch (c) {
    case '\\': e = '\\'; break;
    case '\0': e = '0'; break;
    case '\b': e = 'b'; break;
    case '\t': e = 't'; break;
    case '\n': e = 'n'; break;
    case '\f': e = 'f'; break;
    case '\r': e = 'r'; break;
    default:
      piece[0] = static_cast<char>(c);
      return 1;
  }
  piece[0] = '\\';
  piece[1] = e;
  if (c == '\0' && next >= '0' && next <= '7') {
    piece[2] = '0';
    piece[3] = '0';
    return 4;
  }
  return 2;
}

// True for the bytes that are written as an escape sequence.
bool needs_escape(unsigned char c) {
  return c == '\\' || c == '\0' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The position of the first byte from `i` on that needs an escape, or
// src.size(). Eight bytes are tested at a time: a word holds a candidate
// when one of its bytes is below 0x0e (every escaped control byte is) or
// is a backslash; only such words are looked at byte by byte. Batch lists
// are megabytes of Base64 with an escape per line.
size_t plain_run_end(std::string_view src, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const char* p = src.data();
  const size_t n = src.size();
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    const uint64_t below = (w - kOnes * 0x0e) & ~w & kHighs;
    const uint64_t bs = w ^ (kOnes * '\\');
    const uint64_t is_bs = (bs - kOnes) & ~bs & kHighs;
    if ((below | is_bs) == 0) continue;
    for (size_t k = i; k < i + 8; ++k)
      if (needs_escape(static_cast<unsigned char>(p[k]))) return k;
  }
  while (i < n && !needs_escape(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// Escapes `src` into dst (NUL-terminated), stopping at the first piece that
// does not fit. dst_size must be at least 1. Runs of plain bytes are copied
// in one go: batch lists are mostly plain Base64 text.
size_t escape_into(std::string_view src, char* dst, size_t dst_size) {
  size_t n = 0;
  size_t i = 0;
  while (i < src.size()) {
    const size_t run = plain_run_end(src, i);
    const size_t plain = std::min(run - i, dst_size - 1 - n);
    memcpy(dst + n, src.data() + i, plain);
    n += plain;
    i += plain;
    if (i < run || i == src.size()) break;  // full, or done
    char piece[4];
    int next = i + 1 < src.size() ? static_cast<unsigned char>(src[i + 1]) : -1;
    size_t k = escape_byte(static_cast<unsigned char>(src[i]), next, piece);
    if (n + k > dst_size - 1) break;
    memcpy(dst + n, piece, k);
    n += k;
    ++i;
  }
  dst[n] = '\0';
  return n;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one escape sequence starting after the backslash at `p` (before
// `end`); stores the byte in *out and returns the position after the
// sequence.
const char* unescape_one(const char* p, const char* end, char* out) {
  unsigned char c = static_cast<unsigned char>(*p);
  switch (c) {
    case 'a': *out = '\a'; return p + 1;
    case 'b': *out = '\b'; return p + 1;
    case 'e': *out = 27; return p + 1;
    case 'f': *out = '\f'; return p + 1;
    case 'n': *out = '\n'; return p + 1;
    case 'r': *out = '\r'; return p + 1;
    case 't': *out = '\t'; return p + 1;
    case 'v': *out = '\v'; return p + 1;
    case '"':
    case '\'':
    case '?':
    case '\\': *out = static_cast<char>(c); return p + 1;
    case 'x':
    case 'u':
    case 'U': {
      unsigned v = 0;
      ++p;
      for (int h; p < end && (h = hex_value(static_cast<unsigned char>(*p))) >= 0; ++p) v = (v * 16 + h) & 0xFF;
      *out = static_cast<char>(v);
      return p;
    }
    default: break;
  }
  if (c >= '0' && c <= '7') {
    unsigned v = 0;
    for (int i = 0; i < 3 && p < end && *p >= '0' && *p <= '7'; ++i, ++p) v = v * 8 + (*p - '0');
    *out = static_cast<char>(v & 0xFF);
    return p;
  }
  if (isprint(c))
    LOG2(LOG2_ERR, "pal", "unknown escape sequence: '\\%c'\n", c);
  else
    LOG2(LOG2_ERR, "pal", "unknown escape sequence: '\\x%x'", c);
  *out = static_cast<char>(c);
  return p + 1;
}

// Reads the byte at `p` (before `end`) or the escape sequence starting
// there into *out; the position after it.
const char* unescape_step(const char* p, const char* end, char* out) {
  *out = *p;
  if (*p == '\\' && p + 1 < end) return unescape_one(p + 1, end, out);
  return p + 1;  // a plain byte, or a backslash ending the text, stands for itself
}

// Unescapes the C string `src` through `put(byte)`; `put` returns false to
// stop early. Returns false when it was stopped.
template <class Put>
bool unescape_each(const char* src, Put put) {
  const char* end = src + strlen(src);
  for (const char* p = src; p < end;) {
    char c = 0;
    p = unescape_step(p, end, &c);
    if (!put(c)) return false;
  }
  return true;
}

// Unescapes [p, end), which holds no NUL, into `out` (which may be `p`
// itself: the output never overtakes the input). Plain runs move as a
// block; only the sequences are decoded one by one. Returns the length.
size_t unescape_range(const char* p, const char* end, char* out) {
  char* const start = out;
  while (p < end) {
    const char* bs = static_cast<const char*>(memchr(p, '\\', static_cast<size_t>(end - p)));
    if (bs == nullptr) bs = end;
    const size_t run = static_cast<size_t>(bs - p);
    if (out != p) memmove(out, p, run);
    out += run;
    p = bs;
    if (p < end) p = unescape_step(p, end, out++);
  }
  return static_cast<size_t>(out - start);
}

// -1 or 1 for two different bytes, in the order of std::string.
int byte_order(char a, char b) { return static_cast<unsigned char>(a) < static_cast<unsigned char>(b) ? -1 : 1; }

}  // namespace

int str_escape_tab_buf(std::string_view src, char* dst, size_t dst_size) {
  if (dst == nullptr || dst_size == 0) return -1;
  return static_cast<int>(escape_into(src, dst, dst_size));
}

size_t str_escape_tab_len(std::string_view src) {
  size_t n = src.size();
  for (size_t i = plain_run_end(src, 0); i < src.size(); i = plain_run_end(src, i + 1)) {
    char piece[4];
    int next = i + 1 < src.size() ? static_cast<unsigned char>(src[i + 1]) : -1;
    n += escape_byte(static_cast<unsigned char>(src[i]), next, piece) - 1;
  }
  return n;
}

void str_escape_tab_append(std::string_view src, std::string* out) {
  const size_t at = out->size();
  const size_t len = str_escape_tab_len(src);
  out->resize(at + len);
  std::string& o = *out;
  // The terminating NUL escape_into writes lands on the string's own.
  escape_into(src, o.data() + at, len + 1);
}

std::string str_escape_tab(std::string_view src) {
  std::string out;
  str_escape_tab_append(src, &out);
  return out;
}

int str_escape_tab_zz_buf(const char* src, size_t len, char* dst, size_t dst_size) {
  if (dst == nullptr || dst_size == 0) return -1;
  static const char kEmpty[2] = {'\0', '\0'};
  if (src == nullptr || len == 0 || src[0] == '\0') return static_cast<int>(escape_into({kEmpty, 2}, dst, dst_size));
  // The name ends at the first pair of NULs; both must lie within len.
  size_t end = 0;
  bool found = false;
  for (size_t i = 0; i + 1 < len; ++i) {
    if (src[i] == '\0' && src[i + 1] == '\0') {
      end = i + 2;
      found = true;
      break;
    }
  }
  if (!found) {
    LOG2(LOG2_ERR, "pal", "[%s] error: not zz end", std::string(src, strnlen(src, len)).c_str());
    escape_into({kEmpty, 2}, dst, dst_size);
    return -1;
  }
  return static_cast<int>(escape_into({src, end}, dst, dst_size));
}

int str_unescape_cstr_buf(const char* src, char* buf, size_t blen, size_t* len_out) {
  if (src == nullptr || buf == nullptr || blen == 0) return -1;
  size_t n = 0;
  bool fits = unescape_each(src, [&](char c) {
    if (n + 1 >= blen) return false;  // keep room for the terminating NUL
    buf[n++] = c;
    return true;
  });
  if (!fits) {
    LOG2(LOG2_ERR, "pal", "blen=%d error: too small", static_cast<int>(blen));
    buf[0] = '\0';
    return -1;
  }
  buf[n] = '\0';
  if (len_out != nullptr) *len_out = n + 1;
  return 0;
}

size_t str_unescape_to(std::string_view src, char* dst) {
  const size_t len = std::min(src.size(), strnlen(src.data(), src.size()));
  return unescape_range(src.data(), src.data() + len, dst);
}

std::string str_unescape(std::string_view src) {
  std::string out(src.size(), '\0');
  out.resize(str_unescape_to(src, out.data()));
  return out;
}

int str_unescaped_compare(const char* a, const char* b) {
  // Equal plain bytes decode alike: skip them, and where the texts first
  // differ in plain bytes (or one ends) those bytes decide.
  size_t i = 0;
  while (a[i] == b[i] && a[i] != '\0' && a[i] != '\\') ++i;
  if (a[i] != '\\' && b[i] != '\\') return a[i] == b[i] ? 0 : byte_order(a[i], b[i]);
  a += i;
  b += i;
  const char* a_end = a + strlen(a);
  const char* b_end = b + strlen(b);
  while (*a != '\0' && *b != '\0') {
    char ca = 0;
    char cb = 0;
    a = unescape_step(a, a_end, &ca);
    b = unescape_step(b, b_end, &cb);
    if (ca != cb) return byte_order(ca, cb);
  }
  return *a != '\0' ? 1 : (*b != '\0' ? -1 : 0);
}

int str_unescaped_compare(const char* escaped, std::string_view plain) {
  // As above: equal plain bytes first, then the bytes that decide.
  size_t i = 0;
  while (i < plain.size() && escaped[i] == plain[i] && escaped[i] != '\0' && escaped[i] != '\\') ++i;
  if (escaped[i] != '\\') {
    if (i == plain.size()) return escaped[i] == '\0' ? 0 : 1;
    return escaped[i] == '\0' ? -1 : byte_order(escaped[i], plain[i]);
  }
  escaped += i;
  plain.remove_prefix(i);
  i = 0;
  int order = 0;
  unescape_each(escaped, [&](char c) {
    if (i == plain.size() || c != plain[i]) {
      order = i == plain.size() ? 1 : byte_order(c, plain[i]);
      return false;
    }
    ++i;
    return true;
  });
  if (order != 0) return order;
  return i < plain.size() ? -1 : 0;
}

size_t str_unescape_inplace(char* text) {
  if (text == nullptr) return 0;
  const size_t n = unescape_range(text, text + strlen(text), text);
  text[n] = '\0';
  return n;
}

str_prefix_key str_unescaped_prefix_key(const char* escaped) {
  unsigned char bytes[16] = {};
  size_t n = 0;
  unescape_each(escaped, [&](char c) {
    bytes[n++] = static_cast<unsigned char>(c);
    return n < sizeof bytes;
  });
  str_prefix_key k;
  for (size_t i = 0; i < 8; ++i) {
    k.hi = (k.hi << 8) | bytes[i];
    k.lo = (k.lo << 8) | bytes[8 + i];
  }
  return k;
}
