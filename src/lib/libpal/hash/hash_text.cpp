// Number list and hexadecimal byte codecs of the hash text formats.
#include "libpal/hash/hash_text.h"

#include <algorithm>
#include <charconv>

namespace {

// Two pairs of writers and parsers turn numbers and raw bytes into hexadecimal text and back. The
// writers append to the caller's string and emit lower case; the parsers share hex_value(), which
// takes either case, and reject malformed text as a whole by their return value.
constexpr char kDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void hash_text_put_list(std::string& out, const uint64_t* values, size_t count) {
  // A 64-bit value has at most 16 hexadecimal digits, so the conversion always fits.
  char buf[20];
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) out.push_back(',');
    auto res = std::to_chars(buf, buf + sizeof buf, values[i], 16);
    out.append(buf, res.ptr);
  }
}

std::optional<std::vector<uint64_t>> hash_text_get_list(std::string_view text, size_t count,
                                                       uint64_t max) {
  std::vector<uint64_t> values;
  values.reserve(count);
  size_t pos = 0;
  while (true) {
    // For the last item find() gives npos, which min() turns into the end of the text.
    const size_t end = std::min(text.find(',', pos), text.size());
    const std::string_view item = text.substr(pos, end - pos);
    // Sixteen digits are the most that 64 bits hold, so the shifts below lose nothing. Empty text
    // and a trailing comma both yield an empty item and fail.
    if (item.empty() || item.size() > 16 || values.size() == count) return std::nullopt;
    uint64_t v = 0;
    for (char c : item) {
      const int d = hex_value(c);
      if (d < 0) return std::nullopt;
      // "1f" gives 1, then 1 * 16 + 15 = 31.
      v = (v << 4) | uint64_t(d);
    }
    if (v > max) return std::nullopt;
    values.push_back(v);
    if (end == text.size()) break;
    pos = end + 1;
  }
  if (values.size() != count) return std::nullopt;
  return values;
}

void hash_text_put_hex(std::string& out, const uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
}

bool hash_text_get_hex(std::string_view text, uint8_t* data, size_t len) {
  if (text.size() != 2 * len) return false;
  for (size_t i = 0; i < len; ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    // Bytes decoded before the bad digit have already been written to `data`.
    if (hi < 0 || lo < 0) return false;
    data[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}
