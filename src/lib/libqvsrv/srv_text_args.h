// Reading the text argument of a text command: fields split at tabs, and
// each field read whole and strictly, so that no value a client sends is
// taken half-read, wrapped or cut.
//
// Pure functions; any thread.
#pragma once
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Longest path a client may name, in bytes (without a terminating zero).
inline constexpr size_t SRV_PATH_MAX = 4095;

// The fields of `text` between tabs (an empty text is one empty field).
std::vector<std::string_view> srv_split_tab(std::string_view text);

// The integer the whole of `field` spells in `base` (10 or 16), without
// sign for unsigned types; false for anything else or a value out of T.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
bool srv_parse_num(std::string_view field, T* out, int base = 10) {
  if (field.empty()) return false;
  T v{};
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v, base);
  if (ec != std::errc() || end != field.data() + field.size()) return false;
  *out = v;
  return true;
}

// The tab-escaped text of `field`, unescaped; false when the result holds
// a zero byte or is longer than `max` bytes.
bool srv_parse_text(std::string_view field, std::string* out, size_t max = SRV_PATH_MAX);
