// Variable values, date variables, reference expansion and numbers.
#include "libpal/qexpr/qexpr_vars.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Stores typed variable values, expands "${name}" references and reads rule texts as unsigned
// 64-bit numbers. The setters leave each entry with either a number cut to its type's width (300
// stored as QEXPR_T_U8 becomes 44) or a text, and reset the other field. Expansion tries the
// caller's table first, then the date names, then the environment.
uint64_t cut_to_type(qexpr_type type, uint64_t value) {
  switch (type) {
    case QEXPR_T_U8:
      return value & 0xFF;
    case QEXPR_T_U16:
      return value & 0xFFFF;
    case QEXPR_T_U32:
      return value & 0xFFFFFFFF;
    default:
      return value;
  }
}

std::string date_of(time_t when) {
  struct tm tm_buf;
  char text[32];
  if (localtime_r(&when, &tm_buf) == nullptr) return "0000-00-00";
  snprintf(text, sizeof text, "%04d-%02d-%02d", tm_buf.tm_year + 1900, tm_buf.tm_mon + 1, tm_buf.tm_mday);
  return text;
}

// Converts a parsed double to the unsigned 64-bit result without undefined
// conversions.
uint64_t from_double(double d) {
  if (std::isnan(d)) return 0;
  if (d < 0) {
    // Casting a double outside the target's range is undefined, so such values are clamped first.
    // Within range the fraction is dropped and the sign wraps: -1.5 becomes -1 and then 2^64 - 1.
    if (d <= -9223372036854775808.0) return static_cast<uint64_t>(INT64_MIN);
    return static_cast<uint64_t>(static_cast<int64_t>(d));
  }
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

}  // namespace

void qexpr_var_set_num(qexpr_vars* vars, const char* name, qexpr_type type, uint64_t value) {
  if (vars == nullptr || name == nullptr) return;
  // A number cannot be stored as a text entry, since qexpr_value_text() would then return the
  // empty text instead of the number.
  if (type == QEXPR_T_STR) type = QEXPR_T_U64;
  qexpr_value& v = vars->values[name];
  v.type = type;
  v.num = cut_to_type(type, value);
  v.text.clear();
}

void qexpr_var_set_str(qexpr_vars* vars, const char* name, const char* text) {
  if (vars == nullptr || name == nullptr) return;
  qexpr_value& v = vars->values[name];
  v.type = QEXPR_T_STR;
  v.num = 0;
  v.text = text != nullptr ? text : "";
}

std::string qexpr_value_text(const qexpr_value& v) {
  return v.type == QEXPR_T_STR ? v.text : std::to_string(v.num);
}

bool qexpr_date_var(std::string_view name, std::string* out) {
  time_t back;
  if (name == "today") {
    back = 0;
  } else if (name == "last_week") {
    back = 604800;
  } else if (name == "last_mon") {
    // Fixed spans of 30 and here below 365 days, not calendar steps: at noon on 31 July "last_mon"
    // is 1 July.
    back = 2592000;
  } else if (name == "last_year") {
    back = 31536000;
  } else {
    return false;
  }
  time_t now = time(nullptr);
  *out = now == static_cast<time_t>(-1) ? "0000-00-00" : date_of(now - back);
  return true;
}

std::string qexpr_expand_vars(std::string_view text, const qexpr_vars* vars) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("${", i);
    size_t close = open == std::string_view::npos ? open : text.find('}', open + 2);
    // An unclosed "${" ends the loop, and the rest is copied unchanged after it.
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string name(text.substr(open + 2, close - open - 2));
    std::string value;
    const qexpr_value* var = nullptr;
    if (vars != nullptr) {
      auto it = vars->values.find(name);
      if (it != vars->values.end()) var = &it->second;
    }
    if (var != nullptr) {
      out += qexpr_value_text(*var);
    } else if (qexpr_date_var(name, &value)) {
      out += value;
    } else if (const char* env = getenv(name.c_str()); env != nullptr) {
      out += env;
    } else {
      out.append(text.substr(open, close + 1 - open));
    }
    // Scanning goes on in the input, not in the inserted value, so references inside values are
    // not expanded and expansion cannot loop.
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

uint64_t qexpr_parse_num(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  bool negative = *p == '-';
  if (negative) ++p;
  // Read as integers, these forms keep all 64 bits; decimals pass through a double, which is exact
  // for integers only up to 2^53.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X' || p[1] == 'b' || p[1] == 'B')) {
    int base = (p[1] == 'x' || p[1] == 'X') ? 16 : 2;
    uint64_t v = strtoull(p + 2, nullptr, base);
    return negative ? 0 - v : v;
  }
  return from_double(strtod(text, nullptr));
}
