// The typed field scanner and writer.
#include "libpal/tframe/sep_val.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libpal/string/str_escape.h"

namespace {

// Moves records of separated text fields into typed variables and back, steered by a list of type
// words. Reading cuts the line in place, pairs fields, words and destinations by position, and
// lets store_field check the width and convert. Writing checks the kind of each value against its
// word before it formats and appends. Both directions share split_types and type_of and so accept
// the same words; fail_invalid reports a word that is refused.
enum field_type { T_U64, T_X64, T_U32, T_X32, T_INT, T_STR, T_ESTR, T_UNKNOWN };

field_type type_of(std::string_view word) {
  if (word == "u64") return T_U64;
  if (word == "x64") return T_X64;
  if (word == "u32") return T_U32;
  if (word == "x32") return T_X32;
  if (word == "int") return T_INT;
  if (word == "str") return T_STR;
  if (word == "estr") return T_ESTR;
  return T_UNKNOWN;
}

// The views point into `types`, which must outlive them. There is at least one word: a null or
// empty list gives a single empty one, which type_of does not know.
std::vector<std::string_view> split_types(const char* types) {
  std::vector<std::string_view> words;
  std::string_view rest(types ? types : "");
  for (;;) {
    size_t bar = rest.find('|');
    words.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return words;
}

int fail_invalid(std::string_view word) {
  // The word is a view without a NUL of its own, so "%s" needs the copy.
  LOG2(LOG2_ERR, "pal", "invalid param [%s]", std::string(word).c_str());
  os_set_errno_verr(VERR_INVALID_PARAMETER);
  return -1;
}

// Stores a number into a destination of `dlen` bytes (already checked to
// be 4 or 8).
void store_int(void* ptr, size_t dlen, uint64_t v) {
  if (dlen == sizeof(uint64_t)) {
    memcpy(ptr, &v, sizeof v);
  } else {
    // Narrowing before the copy keeps the low 32 bits on either byte order; copying the first four
    // bytes of `v` would not.
    uint32_t v32 = static_cast<uint32_t>(v);
    memcpy(ptr, &v32, sizeof v32);
  }
}

// Converts and stores one field; -1 on a size that does not fit the type.
int store_field(field_type t, char* field, int copy, const sep_val_arg& dest, size_t vlen) {
  switch (t) {
    case T_U64:
    case T_X64:
      // `vlen` is the size the caller stated and dest.size the real width of the pointee; both
      // must be 8. Without stated sizes the two are equal from the start.
      PL_CHK_ASSERT(vlen==sizeof(uint64_t), -1);
      PL_CHK_ASSERT(dest.kind==sep_val_arg::K_INT && dest.size==vlen, -1);
      // Conversion stops at the first character that is not a digit of the base: "12ab" stores 12
      // as u64 and 4779 as x64. An empty field stores 0.
      store_int(dest.ptr, dest.size, strtoull(field, nullptr, t == T_U64 ? 10 : 16));
      return 0;
    case T_U32:
    case T_X32:
      PL_CHK_ASSERT(vlen==sizeof(uint32_t), -1);
      PL_CHK_ASSERT(dest.kind==sep_val_arg::K_INT && dest.size==vlen, -1);
      store_int(dest.ptr, dest.size, strtoul(field, nullptr, t == T_U32 ? 10 : 16));
      return 0;
    case T_INT:
      PL_CHK_ASSERT(vlen==sizeof(int), -1);
      PL_CHK_ASSERT(dest.kind==sep_val_arg::K_INT && dest.size==vlen, -1);
      // The sign survives the trip through uint64_t: "-1" becomes 64 one bits, store_int keeps the
      // low 32, and these read as -1 in an int.
      store_int(dest.ptr, dest.size, static_cast<uint64_t>(strtol(field, nullptr, 10)));
      return 0;
    case T_STR:
    case T_ESTR:
      // A string destination gets its own copy and so works in both forms. `vlen` is not checked
      // for text.
      if (dest.kind == sep_val_arg::K_STRING) {
        auto* out = static_cast<std::string*>(dest.ptr);
        if (t == T_ESTR)
          *out = str_unescape(field);
        else
          out->assign(field);
        return 0;
      }
      // A pointer into the line would not outlive the copy of the copy form.
      PL_CHK_ASSERT(dest.kind==sep_val_arg::K_CSTR && copy==0, -1);
      if (t == T_ESTR) str_unescape_inplace(field);
      *static_cast<char**>(dest.ptr) = field;
      return 0;
    case T_UNKNOWN:
      break;
  }
  return -1;
}

}  // namespace

int str_scanf_sep_val_imp(char* line, int copy, const char* sep, int with_sizes, const char* types,
                          std::span<const sep_val_arg> args) {
  if (line == nullptr || sep == nullptr || types == nullptr) {
    os_set_errno_verr(VERR_INVALID_PARAMETER);
    return -1;
  }
  std::vector<char*> fields{line};
  // With sep "|", "a||b" gives "a", "" and "b", because `p` then stands on the second separator
  // and strcspn returns 0. An empty line still has one empty field. The whole line is cut before
  // any argument is checked, so a later failure leaves it cut.
  for (char* p = line + strcspn(line, sep); *p != '\0'; p += strcspn(p, sep)) {
    *p++ = '\0';
    fields.push_back(p);
  }
  std::vector<std::string_view> words = split_types(types);
  size_t n = std::min(fields.size(), words.size());
  // Counts arguments, not fields: with sizes each field takes two, so field 2 uses args[4] and
  // args[5].
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    const sep_val_arg* dest = next < args.size() ? &args[next++] : nullptr;
    // A K_SIZE here means that destinations and sizes are out of step, for example sizes passed
    // while `with_sizes` is 0.
    if (dest == nullptr || dest->kind == sep_val_arg::K_NULL || dest->kind == sep_val_arg::K_SIZE) {
      os_set_errno_verr(VERR_INVALID_PARAMETER);
      return -1;
    }
    size_t vlen = dest->size;
    if (with_sizes) {
      const sep_val_arg* size = next < args.size() ? &args[next++] : nullptr;
      if (size == nullptr || size->kind != sep_val_arg::K_SIZE) {
        os_set_errno_verr(VERR_INVALID_PARAMETER);
        return -1;
      }
      vlen = size->size;
    }
    field_type t = type_of(words[i]);
    if (t == T_UNKNOWN) return fail_invalid(words[i]);
    if (store_field(t, fields[i], copy, *dest, vlen) < 0) return -1;
  }
  return static_cast<int>(n);
}

int str_printf_sep_val_imp(std::string* out, const char* sep, const char* types,
                           std::span<const sep_val_value> values) {
  if (out == nullptr) return -1;
  std::vector<std::string_view> words = split_types(types);
  size_t n = std::min(words.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    const sep_val_value& v = values[i];
    field_type t = type_of(words[i]);
    bool text = t == T_STR || t == T_ESTR;
    // Tested before the separator is appended, so a refused value leaves no dangling separator in
    // `out`.
    if (t == T_UNKNOWN || text != (v.kind == sep_val_value::K_TEXT)) return fail_invalid(words[i]);
    if (i > 0 && sep != nullptr) out->append(sep);
    // A negative value keeps its two's complement bits: -1 prints as 4294967295 for u32, as
    // ffffffff for x32 and as -1 for int.
    uint64_t u = v.kind == sep_val_value::K_UINT ? v.u : static_cast<uint64_t>(v.i);
    // The longest number is a u64 of 20 digits, so 32 bytes hold it with its NUL.
    char num[32];
    switch (t) {
      case T_U64: snprintf(num, sizeof num, "%" PRIu64, u); break;
      case T_X64: snprintf(num, sizeof num, "%" PRIx64, u); break;
      case T_U32: snprintf(num, sizeof num, "%" PRIu32, static_cast<uint32_t>(u)); break;
      case T_X32: snprintf(num, sizeof num, "%" PRIx32, static_cast<uint32_t>(u)); break;
      case T_INT: snprintf(num, sizeof num, "%" PRId32, static_cast<int32_t>(static_cast<uint32_t>(u))); break;
      // Text types leave `num` unset; the appends below read it only for numbers.
      default: break;
    }
    if (t == T_STR)
      out->append(v.text);
    else if (t == T_ESTR)
      out->append(str_escape_tab(v.text));
    else
      out->append(num);
  }
  return static_cast<int>(n);
}
