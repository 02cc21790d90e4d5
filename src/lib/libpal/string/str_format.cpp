// Size, count, rate and duration texts, and the size reader.
#include "libpal/string/str_format.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Converts between numbers and short human-readable texts. The size reader splits its input into a
// number and a unit suffix, then multiplies the number by table entries until the suffix is used
// up. The writers pick a unit or layout by the magnitude of the value and print into the caller's
// buffer, except the size writer, which returns a per-thread one.
struct size_unit {
  const char* name;
  double mult;
};

// Matched from the left of the suffix, first match in this order.
const size_unit kUnits[] = {
    {"c", 1.0},
    {"w", 2.0},
    {"b", 512.0},
    {"kB", 1000.0},
    {"kD", 1000.0},
    {"k", 1024.0},
    {"KB", 1000.0},
    {"KD", 1000.0},
    {"K", 1024.0},
    {"MB", 1000000.0},
    {"MD", 1000000.0},
    {"M", 1048576.0},
    {"GB", 1000000000.0},
    {"GD", 1000000000.0},
    {"G", 1073741824.0},
    {"TB", 1000000000000.0},
    {"T", 1099511627776.0},
    {"PB", 1000000000000000.0},
    {"P", 1125899906842624.0},
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

uint64_t str_size_parse(const char* text) {
  if (text == nullptr) return 0;
  char first = text[0];
  if (first == ' ' || (first >= 9 && first <= 13) || first == '+' || first == '-') return 0;
  std::string_view all(text);
  // Moves back over at most three trailing letters, so "1.5MB" splits into "1.5" and "MB". A
  // fourth letter stays in the number part and makes the read below fail.
  size_t num_end = all.size();
  while (num_end > 0 && all.size() - num_end < 3 && is_letter(all[num_end - 1])) --num_end;
  std::string_view number = all.substr(0, num_end);
  std::string_view suffix = all.substr(num_end);

  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
  // The whole number part must be consumed. In "1e3" the fixed format stops after the 1, so the
  // result is 0.
  if (ec != std::errc() || ptr != number.data() + number.size()) return 0;

  while (!suffix.empty()) {
    const size_unit* hit = nullptr;
    // Two-letter names stand before their one-letter prefixes in the table. Otherwise "KB" would
    // match "K" and leave a "B" that fits no unit.
    for (const size_unit& u : kUnits) {
      if (suffix.starts_with(u.name)) {
        hit = &u;
        break;
      }
    }
    if (hit == nullptr) return 0;
    value *= hit->mult;
    suffix.remove_prefix(strlen(hit->name));
  }
  // 2^64: anything at or above it (or not a number) cannot be represented.
  if (!(value >= 0 && value < 18446744073709551616.0)) return 0;
  return static_cast<uint64_t>(value);
}

const char* str_size_text(int64_t bytes, int64_t divisor) {
  // Holds the longest 64-bit value, a sign and 19 digits, plus the NUL.
  thread_local char buf[21];
  if (bytes == 0) {
    snprintf(buf, sizeof buf, "0");
  } else if (divisor != 0) {
    int64_t q = bytes / divisor;
    uint64_t r = static_cast<uint64_t>(bytes % divisor < 0 ? -(bytes % divisor) : bytes % divisor);
    uint64_t d = divisor < 0 ? 0 - static_cast<uint64_t>(divisor) : static_cast<uint64_t>(divisor);
    // Comparing r with d - r avoids doubling r, which could overflow. The step's direction comes
    // from the operands' signs because q may be 0: -1 / 2 has q = 0 and r = 1, and becomes -1.
    if (r >= d - r) q += (bytes < 0) != (divisor < 0) ? -1 : 1;  // round half away from zero
    snprintf(buf, sizeof buf, "%lld", static_cast<long long>(q));
  } else if (bytes < 1024) {
    snprintf(buf, sizeof buf, "%lld", static_cast<long long>(bytes));
  } else {
    static const char kUnitLetters[] = "KMGTPEZY";
    uint64_t v = static_cast<uint64_t>(bytes);
    unsigned digit = 0;
    int unit = -1;
    while (v >= 1024 && unit < 7) {
      // Tenths, rounded from this pass's remainder; the last pass decides. For 1536 the remainder
      // 512 gives 5632 / 1024 = 5, hence "1.5K".
      digit = static_cast<unsigned>(((v % 1024) * 10 + 512) / 1024);
      v /= 1024;
      ++unit;
    }
    // Rounding can reach ten tenths: 1048575 leaves v = 1023 and digit = 10, which carries to
    // "1024.0K" without moving on to the next unit.
    if (digit == 10) {
      ++v;
      digit = 0;
    }
    // A 64-bit value always ends below 1024 here (at most "1023.9E").
    snprintf(buf, sizeof buf, "%u.%c%c", static_cast<unsigned>(v), static_cast<char>('0' + digit), kUnitLetters[unit]);
  }
  return buf;
}

char* str_duration(char* buf, size_t len, double seconds) {
  if (buf == nullptr || len == 0) return buf;
  long long days = 0, hours = 0, minutes = 0, secs = 0;
  char frac[32] = "";
  if (seconds >= 0) {  // false for NaN as well
    seconds = std::min(seconds, 1e15);  // keeps the whole seconds within 64 bits
    long long whole = static_cast<long long>(seconds);
    days = whole / 86400;
    hours = whole % 86400 / 3600;
    minutes = whole % 3600 / 60;
    secs = whole % 60;
    char text[32];
    // Only the part from the point on is kept, since the whole seconds are printed separately:
    // 3661.25 gives ".250" and "01:01:01.250".
    snprintf(text, sizeof text, "%.3f", std::fmod(seconds, 1.0));
    const char* point = strchr(text, '.');
    snprintf(frac, sizeof frac, "%s", point ? point : "");
  }
  if (days > 0)
    snprintf(buf, len, "%lld_%02lld:%02lld:%02lld%s", days, hours, minutes, secs, frac);
  else if (hours > 0)
    snprintf(buf, len, "%02lld:%02lld:%02lld%s", hours, minutes, secs, frac);
  else
    snprintf(buf, len, "%02lld:%02lld%s", minutes, secs, frac);
  return buf;
}

char* str_rate(char* buf, size_t len, double bytes_per_second) {
  if (buf == nullptr || len == 0) return buf;
  // The comparisons are strict, so exactly 1024 still prints as "1024B/S".
  if (bytes_per_second > 1073741824.0)
    snprintf(buf, len, "%0.3fGB/S", bytes_per_second / 1073741824.0);
  else if (bytes_per_second > 1048576.0)
    snprintf(buf, len, "%0.2fMB/S", bytes_per_second / 1048576.0);
  else if (bytes_per_second > 1024.0)
    snprintf(buf, len, "%0.1fKB/S", bytes_per_second / 1024.0);
  else
    snprintf(buf, len, "%0.0fB/S", bytes_per_second);
  return buf;
}

char* str_count(int64_t n, char* buf, size_t len) {
  if (buf == nullptr || len == 0) return buf;
  // The unit is chosen before rounding, so 9999 stays in the thousands and prints as "10.00 Q",
  // while 10000 gives "1.00 W".
  if (n >= 100000000)
    snprintf(buf, len, "%0.2f Y", static_cast<double>(n) / 1e8);
  else if (n >= 10000)
    snprintf(buf, len, "%0.2f W", static_cast<double>(n) / 1e4);
  else if (n >= 1000)
    snprintf(buf, len, "%0.2f Q", static_cast<double>(n) / 1e3);
  else
    snprintf(buf, len, "%d B", static_cast<int>(n));
  return buf;
}
