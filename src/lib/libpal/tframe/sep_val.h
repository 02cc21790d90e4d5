// The typed field codec: reads and writes records of separated text fields
// driven by a type list such as "str|x32|x32|x64|u32|estr".
//
// Type words (separated by '|'):
//   "u64" unsigned decimal -> 64-bit integer     "x64" hexadecimal -> 64-bit
//   "u32" unsigned decimal -> 32-bit integer     "x32" hexadecimal -> 32-bit
//   "int" signed decimal   -> 32-bit int
//   "str"  the text as it stands
//   "estr" tab-escaped text (libpal/string/str_escape.h), read back unescaped
//
// Destinations of the scanner are pointers: char** or const char** (pointing
// into the line, in-place form only), std::string* (a copy), or a pointer to
// an integer of the width the type word needs. With `with_sizes` set each
// destination is followed by its size (an integer), checked for the number
// types ("vlen==sizeof(uint64_t)" and the like); the pointee's own width is
// checked as well, so a 32-bit destination can never be written with 64
// bits.
//
// Stateless; any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// One argument of the scanner as the templates below pass it on.
struct sep_val_arg {
  enum kind_t : uint8_t {
    K_NULL,    // a null pointer
    K_CSTR,    // char** / const char**
    K_STRING,  // std::string*
    K_INT,     // pointer to an integer of `size` bytes
    K_SIZE,    // a plain integer: the size following a destination
  };
  kind_t kind = K_NULL;
  void* ptr = nullptr;
  size_t size = 0;
};

namespace sep_val_detail {
inline sep_val_arg make(char** p) { return {p ? sep_val_arg::K_CSTR : sep_val_arg::K_NULL, p, sizeof(char*)}; }
inline sep_val_arg make(const char** p) {
  return {p ? sep_val_arg::K_CSTR : sep_val_arg::K_NULL, const_cast<char**>(p), sizeof(char*)};
}
inline sep_val_arg make(std::string* p) {
  return {p ? sep_val_arg::K_STRING : sep_val_arg::K_NULL, p, sizeof(std::string)};
}
inline sep_val_arg make(std::nullptr_t) { return {}; }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
sep_val_arg make(T* p) {
  return {p ? sep_val_arg::K_INT : sep_val_arg::K_NULL, p, sizeof(T)};
}
template <class T>
  requires(std::is_integral_v<T>)
sep_val_arg make(T size) {
  return {sep_val_arg::K_SIZE, nullptr, static_cast<size_t>(size)};
}
}  // namespace sep_val_detail

// The scanner. Splits `line` in place at every character of `sep`
// (consecutive separators give empty fields) and the type list at '|',
// takes as many fields as the shorter list has and stores each through the
// next destination of `args` (followed by its size when `with_sizes`).
// With `copy` set, text destinations must be std::string* (char** fails),
// and "estr" fields are unescaped into them; without it, "estr" fields are
// unescaped in place in the line.
// Returns the number of fields stored, or -1: a missing or null destination
// (errno EINVAL), a size that does not match the type word (logged as a
// chk_assert), an unknown type word (logged "invalid param [%s]", errno
// EINVAL). Destinations filled before a failure keep their values.
int str_scanf_sep_val_imp(char* line, int copy, const char* sep, int with_sizes, const char* types,
                          std::span<const sep_val_arg> args);

// In-place form: fields of "str" type point into `line` (char**) or are
// copied (std::string*).
template <class... A>
int str_scanf_sep_val(char* line, const char* sep, int with_sizes, const char* types, A... dest) {
  const sep_val_arg args[] = {sep_val_detail::make(dest)..., sep_val_arg{}};
  return str_scanf_sep_val_imp(line, 0, sep, with_sizes, types, std::span(args, sizeof...(A)));
}

// Copy form: `line` is left untouched; text destinations are std::string*.
template <class... A>
int str_scanf_sep_val_copy(const char* line, const char* sep, int with_sizes, const char* types, A... dest) {
  std::string work(line ? line : "");
  const sep_val_arg args[] = {sep_val_detail::make(dest)..., sep_val_arg{}};
  return str_scanf_sep_val_imp(work.data(), 1, sep, with_sizes, types, std::span(args, sizeof...(A)));
}

// One value of the writer as the template below passes it on.
struct sep_val_value {
  enum kind_t : uint8_t { K_TEXT, K_UINT, K_SINT };
  kind_t kind = K_TEXT;
  std::string_view text;  // K_TEXT (a null C string gives "")
  uint64_t u = 0;         // K_UINT
  int64_t i = 0;          // K_SINT
};

namespace sep_val_detail {
inline sep_val_value value(const char* s) { return {sep_val_value::K_TEXT, s ? std::string_view(s) : "", 0, 0}; }
inline sep_val_value value(std::string_view s) { return {sep_val_value::K_TEXT, s, 0, 0}; }
inline sep_val_value value(const std::string& s) { return {sep_val_value::K_TEXT, s, 0, 0}; }
template <class T>
  requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
sep_val_value value(T v) {
  return {sep_val_value::K_UINT, {}, static_cast<uint64_t>(v), 0};
}
template <class T>
  requires(std::is_integral_v<T> && std::is_signed_v<T>)
sep_val_value value(T v) {
  return {sep_val_value::K_SINT, {}, 0, static_cast<int64_t>(v)};
}
}  // namespace sep_val_detail

// The writer. Appends to `out` as many fields as the shorter of the type
// list and `values` has, joined by the text `sep`: "u64" "%llu", "x64"
// "%llx", "u32" "%u", "x32" "%x", "int" "%d" (32-bit values are taken
// modulo 2^32), "str" as it stands, "estr" tab-escaped. Returns the number
// of fields written, or -1 for an unknown type word or a value of the wrong
// kind (a text for a number or a number for a text), logged "invalid param
// [%s]"; `out` may then hold the fields before it.
int str_printf_sep_val_imp(std::string* out, const char* sep, const char* types,
                           std::span<const sep_val_value> values);

template <class... A>
int str_printf_sep_val(std::string* out, const char* sep, const char* types, const A&... values) {
  const sep_val_value vals[] = {sep_val_detail::value(values)..., sep_val_value{}};
  return str_printf_sep_val_imp(out, sep, types, std::span(vals, sizeof...(A)));
}
