// The rule set: loading (parse, run commands, swap), evaluation and dumps.
#include "libpal/qexpr/qexpr.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "libpal/basic/errno_text.h"
#include "libpal/err/check.h"
#include "libpal/qexpr/qexpr_ops.h"
#include "libpal/qexpr/qexpr_parse.h"
#include "libpal/qexpr/qexpr_vars.h"
#include "libpal/regex/pl_regex.h"
#include "libpal/string/str_escape.h"
#include "libpal/vfile/os_file.h"
#include "liblog/log2.h"

namespace {

// Loads rule text, runs the commands in it and judges records by the resulting rules. A load scans
// the text into new_main, each rule passing through add_parsed and qexpr_add_rules; run_commands
// then sets the mode and parses included files into new_include. Only when all of this succeeds
// are mode and lists put in force. qexpr_filter_drop walks the main list and then the include
// list, asking rule_holds about each enabled rule that is not a command.
struct qexpr_rule {
  bool enabled = true;
  int kind = QEXPR_KIND_RULE;
  std::string name;
  int op = -1;        // operator code; -1 for commands
  std::string value;  // after unescaping and expansion
  std::string raw;    // as written (for messages)
  // Computed for every rule, but read only when an integer variable meets one of the operators
  // from == to >=.
  uint64_t num = 0;   // value read as a number
  // "match" expressions, compiled on first use with and without case
  // (under the rule set's lock, which evaluation holds).
  std::unique_ptr<pl_regex> re[2];
  // Remembers a failed compile, so that a bad pattern is not compiled again for each record. Index
  // 0 is with case, 1 without.
  bool re_failed[2] = {false, false};
};

using rule_list = std::vector<qexpr_rule>;

// A null err means that no message is wanted. The attribute lets the compiler check the arguments
// against fmt.
void set_err(std::string* err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void set_err(std::string* err, const char* fmt, ...) {
  if (err == nullptr) return;
  char buf[QEXPR_ERR_MAX];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  *err = buf;
}

}  // namespace

// Two locks keep slow work away from evaluation: parsing and reading include files happen under
// load_mtx alone, and mtx is added just for the swap. Where both are held, load_mtx is taken
// first; keep that order, or two threads can deadlock.
struct qexpr {
  explicit qexpr(qexpr_vars* v) : vars(v) {}

  qexpr_vars* const vars;  // may be null; owned by the user

  std::mutex mtx;  // guards mode, main, include (and the rules' regex caches)
  int mode = QEXPR_MODE_AND;
  rule_list main;
  rule_list include;

  std::mutex load_mtx;  // serialises loads; guards the members below
  int new_mode = QEXPR_MODE_AND;
  rule_list new_main;
  rule_list new_include;
  // The list qexpr_add_rules appends to. It points elsewhere only while parse_into runs.
  rule_list* building = &new_main;
};

// Defined here because delete needs the complete type, which the header only declares.
void qexpr_deleter::operator()(qexpr* h) const { delete h; }

qexpr_ptr qexpr_init(qexpr_vars* vars) { return qexpr_ptr(new qexpr(vars)); }

int qexpr_add_rules(qexpr* h, bool enabled, const char* name, const char* operator_text, const char* value,
                    int kind) {
  PL_ASSERT(h != nullptr);
  qexpr_rule r;
  if (kind != QEXPR_KIND_CMD) {
    r.op = qop_from_text(operator_text != nullptr ? operator_text : "");
    if (r.op < 0) {
      LOG2(LOG2_ERR, "pal", "opcode=[%s] Unsupported", operator_text != nullptr ? operator_text : "");
      return -1;
    }
  }
  r.enabled = enabled;
  r.kind = kind;
  r.name = name != nullptr ? name : "";
  r.value = value != nullptr ? value : "";
  // add_parsed replaces this with the text as scanned; for a direct caller the final value is all
  // there is.
  r.raw = r.value;
  r.num = qexpr_parse_num(r.value.c_str());
  h->building->push_back(std::move(r));
  return 0;
}

namespace {

// C-unescapes a rule value; the raw text stays when that fails.
std::string unescape_value(const std::string& raw) {
  std::string buf(raw.size() + 1, '\0');
  size_t len = 0;
  if (str_unescape_cstr_buf(raw.c_str(), buf.data(), buf.size(), &len) != 0) {
    LOG2(LOG2_DBG, "pal", "avg2=%s escape fail\n", raw.c_str());
    return raw;
  }
  // len counts the terminating NUL, which must not become part of the string.
  buf.resize(len > 0 ? len - 1 : 0);
  return buf;
}

// Turns one scanned rule into a rule of the list being built.
int add_parsed(qexpr* h, const qexpr_parsed& p, std::string* err) {
  try {
    std::string value = unescape_value(p.value);
    // Expansion comes after unescaping, so backslashes inside a variable's value are not taken as
    // escapes. It happens once per load: a variable changed later does not alter a rule already
    // loaded.
    if (p.quote != '\'') value = qexpr_expand_vars(value, h->vars);
    if (qexpr_add_rules(h, p.enabled, p.name.c_str(), p.op.c_str(), value.c_str(), p.kind) != 0) {
      set_err(err, "%d:0 opcode=[%s] Unsupported", p.line, p.op.c_str());
      return -1;
    }
    h->building->back().raw = p.value;
    // The rule is already in the list here, which does no harm because a failed load throws the
    // list away. Without a variable table the name is not checked at all.
    if (p.kind != QEXPR_KIND_CMD && h->vars != nullptr && h->vars->values.find(p.name) == h->vars->values.end()) {
      set_err(err, "var [%s] does not exist", p.name.c_str());
      return -2;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    set_err(err, "expr malloc failed");
    return -1;
  }
}

int parse_into(qexpr* h, const char* text, rule_list* list, std::string* err) {
  h->building = list;
  int rc = qexpr_parse_text(
      text, [h](const qexpr_parsed& p, std::string* e) { return add_parsed(h, p, e); }, err);
  // For an include, `list` is a local of run_commands, so the pointer must not keep its address
  // after the parse.
  h->building = &h->new_main;
  return rc;
}

// Commands run in list order and share new_mode, so the last rule_mode wins, even one in an
// included file: "@rule_mode or" followed by an include that says "@rule_mode and" ends in "and"
// mode for the whole set. The list being walked does not grow meanwhile, since included rules are
// parsed into a separate one.
int run_commands(qexpr* h, const rule_list& list, bool in_include, std::string* err) {
  for (const qexpr_rule& r : list) {
    if (r.kind != QEXPR_KIND_CMD || !r.enabled) continue;
    if (r.name == "rule_mode") {
      if (r.value == "or") {
        h->new_mode = QEXPR_MODE_OR;
      } else if (r.value == "and") {
        h->new_mode = QEXPR_MODE_AND;
      } else {
        set_err(err, "rule_mode = %s error, [or and]", r.value.c_str());
        return -1;
      }
    } else if (r.name == "include") {
      if (in_include) {
        set_err(err, "Only one level of include is supported");
        return -1;
      }
      // Cleared so that the message does not show a stale error if the read fails without setting
      // errno.
      errno = 0;
      std::optional<std::string> text = os_file_read_text(r.value.c_str());
      if (!text) {
        char os_text[256];
        set_err(err, "include [%s][%s] error: %s", r.raw.c_str(), r.value.c_str(),
                os_errno_str(errno, os_text, sizeof os_text));
        return -1;
      }
      rule_list added;
      int rc = parse_into(h, text->c_str(), &added, err);
      // Passing true is what makes an include inside the included file fail, which also rules out
      // endless recursion.
      if (rc == 0) rc = run_commands(h, added, true, err);
      if (rc != 0) return rc;
      // Appending keeps the rules of several includes in the order of their commands.
      std::move(added.begin(), added.end(), std::back_inserter(h->new_include));
    } else {
      set_err(err, "unsupprot cmd [%s] error", r.name.c_str());
      return -1;
    }
  }
  return 0;
}

// Builds the new lists from `text`; the caller holds load_mtx.
int build(qexpr* h, const char* text, std::string* err) {
  // The mode must be reset too: it survives earlier loads, and text without a rule_mode command
  // has to mean "and". Clearing the lists also drops rules added outside a load.
  h->new_mode = QEXPR_MODE_AND;
  h->new_main.clear();
  h->new_include.clear();
  int rc = parse_into(h, text, &h->new_main, err);
  // Commands wait until the whole text has parsed, so a syntax error is reported before any
  // include is opened.
  if (rc == 0) rc = run_commands(h, h->new_main, false, err);
  return rc;
}

}  // namespace

int qexpr_load(qexpr* h, const char* text, std::string* err_buf) {
  PL_ASSERT(h != nullptr);
  std::lock_guard<std::mutex> load_lock(h->load_mtx);
  int rc = build(h, text, err_buf);
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(h->mtx);
    h->mode = h->new_mode;
    // Swapping exchanges the lists without copying a rule, so evaluation waits only briefly.
    h->main.swap(h->new_main);
    h->include.swap(h->new_include);
  }
  // The lists swapped out (or the rejected new ones) go outside the lock.
  h->new_main.clear();
  h->new_include.clear();
  return rc;
}

int qexpr_load_file(qexpr* h, const char* path, std::string* err_buf) {
  errno = 0;
  std::optional<std::string> text = os_file_read_text(path != nullptr ? path : "");
  if (!text) {
    char os_text[256];
    set_err(err_buf, "rule file [%s] error: %s", path != nullptr ? path : "",
            os_errno_str(errno, os_text, sizeof os_text));
    return -1;
  }
  // The text is passed as a C string, so rules after a NUL byte in the file are not seen.
  return qexpr_load(h, text->c_str(), err_buf);
}

int qexpr_check(const char* text, std::string* err_buf) {
  // With no table, a rule naming an unknown variable passes the check although a load with a table
  // may refuse it. Include files are still read.
  qexpr scratch(nullptr);
  std::lock_guard<std::mutex> load_lock(scratch.load_mtx);
  return build(&scratch, text, err_buf) == 0 ? 0 : -1;
}

namespace {

// Returns null when the pattern does not compile; qop_text_cmp then lets "match" fail and "!match"
// hold. The caller must hold mtx, since this fills the rule's cache.
const pl_regex* rule_regex(qexpr_rule& r, bool ignore_case) {
  int i = ignore_case ? 1 : 0;
  if (!r.re[i] && !r.re_failed[i]) {
    auto re = std::make_unique<pl_regex>();
    if (re->compile(r.value.c_str(), ignore_case, nullptr) == 0) {
      r.re[i] = std::move(re);
    } else {
      r.re_failed[i] = true;
    }
  }
  return r.re[i].get();
}

// The bytes of an integer value as it is held in memory.
std::string int_bytes(const qexpr_value& v) {
  // The bytes are in the machine's order: a U16 of 0x1234 on a little-endian machine gives 34 12,
  // which findhex "3412" finds.
  uint8_t u8 = static_cast<uint8_t>(v.num);
  uint16_t u16 = static_cast<uint16_t>(v.num);
  uint32_t u32 = static_cast<uint32_t>(v.num);
  switch (v.type) {
    case QEXPR_T_U8:
      return std::string(reinterpret_cast<const char*>(&u8), 1);
    case QEXPR_T_U16:
      return std::string(reinterpret_cast<const char*>(&u16), 2);
    case QEXPR_T_U32:
      return std::string(reinterpret_cast<const char*>(&u32), 4);
    default:
      return std::string(reinterpret_cast<const char*>(&v.num), 8);
  }
}

// Texts go to the text operators, with the caseless twin when case is ignored; findhex compares
// bytes and so keeps its code. Integers compare as numbers for == to >=, as raw bytes for findhex,
// and as decimal text otherwise: 1234 satisfies find "23".
bool rule_holds(qexpr_rule& r, const qexpr_value& v, bool ignore_case) {
  int code = r.op;
  bool findhex = code == QOP_FINDHEX || code == QOP_NFINDHEX;
  if (v.type == QEXPR_T_STR) {
    if (ignore_case && !findhex) code += QOP_ICASE;
    const pl_regex* re = qop_is_match(code) ? rule_regex(r, ignore_case) : nullptr;
    return qop_text_cmp(code, v.text, r.value, re);
  }
  if (code >= QOP_EQ && code <= QOP_GE) return qop_num_cmp(code, v.num, r.num);
  if (findhex) return qop_text_cmp(code, int_bytes(v), r.value, nullptr);
  bool twin = ignore_case && code >= QOP_FIND;
  if (twin) code += QOP_ICASE;
  const pl_regex* re = qop_is_match(code) ? rule_regex(r, twin) : nullptr;
  return qop_text_cmp(code, std::to_string(v.num), r.value, re);
}

}  // namespace

bool qexpr_filter_drop(qexpr* h, qexpr_value_proc value_proc, void* ctx) {
  PL_ASSERT(h != nullptr);
  // Held while value_proc runs as well, so the callback must not load, dump or evaluate the same
  // rule set: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(h->mtx);
  const qexpr_vars* vars = h->vars;
  const bool verbose = vars != nullptr && vars->verbose;
  // Without a table, texts compare without case, unlike the default of a table.
  const bool ignore_case = vars == nullptr || vars->ignore_case;
  const bool or_mode = h->mode == QEXPR_MODE_OR;
  bool drop = or_mode;  // the result when no rule is evaluated
  qexpr_value got;
  for (rule_list* list : {&h->main, &h->include}) {
    for (qexpr_rule& r : *list) {
      if (!r.enabled || r.kind == QEXPR_KIND_CMD) continue;
      const qexpr_value* v = nullptr;
      if (value_proc != nullptr) {
        // Starts each rule from a fresh value, so nothing from the previous variable remains if
        // the callback fills in only some fields.
        got = qexpr_value{};
        if (value_proc(ctx, r.name.c_str(), &got) < 0) {
          LOG2(LOG2_ERR, "pal", "var_proc get_arg1 [%s] failed\n", r.name.c_str());
          continue;
        }
        v = &got;
      } else if (vars != nullptr) {
        auto it = vars->values.find(r.name);
        if (it == vars->values.end()) continue;
        v = &it->second;
      } else {
        continue;
      }
      bool holds = rule_holds(r, *v, ignore_case);
      bool negated = r.kind == QEXPR_KIND_NOT;
      if (verbose) {
        LOG2(LOG2_DBG, "pal", "%s%s %s[%s] [%s] = %d\n", negated ? "!" : "", qop_text(r.op), r.name.c_str(),
             qexpr_value_text(*v).c_str(), r.value.c_str(), holds ? 1 : 0);
      }
      // A plain rule that fails, or a negated one that holds, drops. In "or"
      // mode the first rule whose condition holds decides, in "and" mode the
      // first whose condition fails.
      drop = holds == negated;
      // In "and" mode, size 50 against "size >= 100" does not hold: drop becomes true and is
      // returned at once. With size 200 it holds, drop becomes false and the walk goes on, so a
      // later rule can still overwrite the result.
      if (or_mode == holds) return drop;
    }
  }
  return drop;
}

namespace {

void dump_list(const rule_list& list, std::string* out) {
  for (const qexpr_rule& r : list) {
    // Shows the value after unescaping and expansion, not as written in the rule file. Commands
    // stay in the lists, so an include command is printed along with the rules it brought in.
    std::string value = str_escape_tab(r.value);
    bool spaced = value.find(' ') != std::string::npos;
    *out += r.enabled ? "" : "~ ";
    if (r.kind == QEXPR_KIND_CMD) {
      *out += "@ " + r.name + (spaced ? " '" + value + "'" : " " + value);
    } else {
      *out += r.kind == QEXPR_KIND_NOT ? "!" : "";
      *out += " " + r.name + " " + qop_text(r.op) + (spaced ? " \"" + value + "\"" : " " + value);
    }
    *out += '\n';
  }
}

std::string dump(qexpr* h, bool with_include) {
  PL_ASSERT(h != nullptr);
  std::lock_guard<std::mutex> lock(h->mtx);
  std::string out = "# rule_mode=";
  out += h->mode == QEXPR_MODE_AND ? "and" : "or";
  out += "\n#main----------------------\n";
  dump_list(h->main, &out);
  if (with_include) {
    out += "#include-------------------\n";
    dump_list(h->include, &out);
  }
  out += "#end-----------------------\n";
  return out;
}

}  // namespace

std::string qexpr_dump_main_rules(qexpr* h) { return dump(h, false); }

std::string qexpr_dump_rules_str(qexpr* h) { return dump(h, true); }
