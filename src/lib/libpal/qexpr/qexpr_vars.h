// Variable values of the rule language: the table setters, the text and
// number forms of values, and the expansion of "${name}" references in rule
// values. Internal to qexpr apart from the setters declared in qexpr.h.
// Stateless; any thread (the table itself is the caller's to guard).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "libpal/qexpr/qexpr.h"

// The decimal text of an integer value, or the text of a text value.
std::string qexpr_value_text(const qexpr_value& v);

// The value of a built-in date variable ("today", "last_week", "last_mon",
// "last_year": the local date of now, now - 604800 s, now - 2592000 s,
// now - 31536000 s as "%04d-%02d-%02d", "0000-00-00" when it cannot be
// computed). False for any other name.
bool qexpr_date_var(std::string_view name, std::string* out);

// Replaces every "${name}" in `text` by the variable's current value from
// `vars` (may be null), a built-in date or the environment, in that order.
// A reference that none of them knows stays as written.
std::string qexpr_expand_vars(std::string_view text, const qexpr_vars* vars);

// Reads a rule value as a number: decimal (with optional '-', fraction and
// exponent), "0x" hexadecimal or "0b" binary, converted to an unsigned
// 64-bit integer (a negative value wraps as two's complement; 0 when
// nothing can be read).
uint64_t qexpr_parse_num(const char* text);
