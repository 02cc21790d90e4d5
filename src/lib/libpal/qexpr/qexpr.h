// Filter rules: a small rule language that decides, from the values of
// named variables, whether a record is dropped.
//
// Rule text: one rule per line or per ';'. A rule is
//   [~] [!] name operator value      e.g.  size >= 100;  !name find "a b"
// and a command is
//   [~] @word value                  e.g.  @rule_mode and;  @include rules.txt
// '~' disables a rule (kept and dumped, never evaluated), '!' negates it.
// Operators: == != < > <= >= (numbers for integer variables, bytes for
// texts), find gfind (whole word) startswith endswith glob ('|' list of
// shell patterns) match (POSIX extended regex) findhex (hex bytes, '?' any
// digit), the word operators also with a leading '!'.
// "#" comments run to the line end or the next ';', "'" comments to the
// next "'". Values may be double- or single-quoted; they are C-unescaped,
// and, unless single-quoted, references "${name}" in them are replaced by
// the variable's current value, a built-in date ("today", "last_week",
// "last_mon", "last_year" as YYYY-MM-DD) or an environment variable, in
// that order (an unknown reference stays as written).
//
// Commands: "rule_mode" (or | and, default and) and "include" (a rule file
// whose rules are evaluated after the main ones; an included file may not
// include further files).
//
// Evaluation, rule by rule: a plain rule whose condition fails, or a negated
// rule whose condition holds, says "drop"; the others say "keep". In "or"
// mode the first rule whose condition holds decides at once (a plain rule
// keeps the record, a negated one drops it); in "and" mode the first rule
// whose condition fails decides (a plain rule drops, a negated one keeps).
// Otherwise the last rule evaluated decides. With no rule evaluated, "or"
// drops and "and" keeps.
//
// Threads: a rule set may be evaluated, dumped and reloaded from any
// threads at once. Loading builds the new rules outside the rule set's lock
// and swaps them in under it; loads are serialised among themselves.
// Evaluation and dumping hold the lock for their whole run, so one record is
// always judged by one consistent rule set.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// Types of variable values.
enum qexpr_type : uint8_t {
  QEXPR_T_U8 = 1,
  QEXPR_T_U16 = 2,
  QEXPR_T_U32 = 3,
  QEXPR_T_U64 = 4,
  QEXPR_T_STR = 5,
};

// The current value of one variable.
struct qexpr_value {
  qexpr_type type = QEXPR_T_STR;
  uint64_t num = 0;  // integer types (cut to the type's width)
  std::string text;  // QEXPR_T_STR
};

// Variable table, owned by the user of a rule set. The user sets the
// current values of a record and then asks qexpr_filter_drop; it must not
// change the table while a call that uses it is running.
struct qexpr_vars {
  bool verbose = false;      // log every rule evaluation (debug level)
  bool ignore_case = false;  // compare texts without case
  std::map<std::string, qexpr_value, std::less<>> values;
};

// Declares or updates an integer variable (the value is cut to the type's
// width; a non-integer type counts as QEXPR_T_U64).
void qexpr_var_set_num(qexpr_vars* vars, const char* name, qexpr_type type, uint64_t value);
// Declares or updates a text variable.
void qexpr_var_set_str(qexpr_vars* vars, const char* name, const char* text);

// Gives the value of the variable `name` in *out; 0 on success, negative
// when the variable has no value (the rule is then skipped).
using qexpr_value_proc = int (*)(void* ctx, const char* name, qexpr_value* out);

enum qexpr_mode : int { QEXPR_MODE_OR = 0, QEXPR_MODE_AND = 1 };
enum qexpr_kind : int { QEXPR_KIND_RULE = 0, QEXPR_KIND_NOT = 1, QEXPR_KIND_CMD = 2 };

// Size of the caller's error buffer: messages are cut to 4095 characters.
inline constexpr size_t QEXPR_ERR_MAX = 4096;

// A rule set. Create it with qexpr_init; the unique_ptr frees it.
struct qexpr;
struct qexpr_deleter {
  void operator()(qexpr* h) const;
};
using qexpr_ptr = std::unique_ptr<qexpr, qexpr_deleter>;

// A new, empty rule set in "and" mode linked to `vars` (may be null; the
// table must outlive the rule set).
qexpr_ptr qexpr_init(qexpr_vars* vars);

// Parses `text` and, when it and its include are valid, makes its rules the
// rules in force. Returns 0; -1 with one message in *err_buf (when not null)
// on any error, or -2 when a rule names a variable the table lacks. The
// rules in force stay on failure.
int qexpr_load(qexpr* h, const char* text, std::string* err_buf);

// Reads the rule file `path` and loads it like qexpr_load.
int qexpr_load_file(qexpr* h, const char* path, std::string* err_buf);

// Checks `text` (its commands and include included) without loading it and
// without a variable table. Returns 0 or -1 with the message.
int qexpr_check(const char* text, std::string* err_buf);

// True when the record is dropped. Values come from `value_proc(ctx, name)`
// when it is given, else from the rule set's variable table.
bool qexpr_filter_drop(qexpr* h, qexpr_value_proc value_proc, void* ctx);

// The rules in force as rule text: "# rule_mode=..", the main rules, and
// (for qexpr_dump_rules_str) the include rules. The caller owns the text.
std::string qexpr_dump_main_rules(qexpr* h);
std::string qexpr_dump_rules_str(qexpr* h);

// Adds one rule to the list being built by the load in progress (the main
// list, or the list of an included file while that file is parsed); the
// loader calls it for every rule it reads. `value` is taken as final (no
// unescaping or expansion); `operator_text` is ignored for commands.
// Returns 0, or -1 with "opcode=[%s] Unsupported" logged when the operator
// is unknown. Outside a load the rule is discarded by the next load; only
// the loading thread may call it.
int qexpr_add_rules(qexpr* h, bool enabled, const char* name, const char* operator_text,
                    const char* value, int kind);
