// The filter-rule language on arbitrary text: the rules are checked and
// loaded, then a few names (and sizes made from them) are judged, and the
// glob and regular-expression matchers take the same pieces as patterns.
// A text that loads also passes the check, a check failure never loads,
// and judging the same record twice gives the same answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/regex/glob.h"
#include "libpal/regex/pl_regex.h"

namespace {

// An include command reads a file named by the rule text; texts that
// could name a device or a kernel file (an endless read) are left to the
// scanner alone.
bool may_load(std::string_view text) {
  if (text.find("include") == std::string_view::npos) return true;
  for (std::string_view bad : {"dev", "proc", "sys"})
    if (text.find(bad) != std::string_view::npos) return false;
  return true;
}

// The system's regular-expression compiler needs memory exponential in
// stacked or nested repetitions ("a" and 25 '+' take gigabytes). Rule texts
// are the user's own, so texts that may compile such an expression (the
// whole text as a pattern, or a "match" rule) are kept to a few repetition
// operators.
bool regex_tame(std::string_view text) {
  size_t ops = 0;
  for (char c : text) ops += (c == '+' || c == '*' || c == '?' || c == '{') ? 1 : 0;
  return ops <= 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_logs();
  // The rule text up to a NUL, then names, one per line.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::string text(fuzz_take(all, '\0'));
  std::string err;
  const int checked = qexpr_check(text.c_str(), &err);
  FUZZ_CHECK(checked == 0 || checked == -1);
  if (!may_load(text) || (text.find("match") != std::string::npos && !regex_tame(text))) return 0;

  qexpr_vars vars;
  qexpr_var_set_str(&vars, "name", "");
  qexpr_var_set_str(&vars, "path", "");
  qexpr_var_set_num(&vars, "size", QEXPR_T_U64, 0);
  qexpr_var_set_num(&vars, "mode", QEXPR_T_U32, 0);
  qexpr_var_set_num(&vars, "type", QEXPR_T_U8, 0);
  qexpr_var_set_num(&vars, "uid", QEXPR_T_U16, 0);
  qexpr_ptr h = qexpr_init(&vars);
  const int loaded = qexpr_load(h.get(), text.c_str(), &err);
  FUZZ_CHECK(loaded == 0 || loaded == -1 || loaded == -2);
  if (loaded == 0) FUZZ_CHECK(checked == 0);
  if (checked != 0) FUZZ_CHECK(loaded != 0);
  (void)qexpr_dump_rules_str(h.get());

  for (int i = 0; i < 4 && !all.empty(); ++i) {
    const std::string name(fuzz_take(all, '\n'));
    vars.ignore_case = (i & 1) != 0;
    qexpr_var_set_str(&vars, "name", name.c_str());
    qexpr_var_set_str(&vars, "path", ("/d/" + name).c_str());
    uint64_t num = 0;
    for (char c : name) num = num * 131 + static_cast<unsigned char>(c);
    qexpr_var_set_num(&vars, "size", QEXPR_T_U64, num);
    qexpr_var_set_num(&vars, "mode", QEXPR_T_U32, num);
    qexpr_var_set_num(&vars, "type", QEXPR_T_U8, num);
    qexpr_var_set_num(&vars, "uid", QEXPR_T_U16, num);
    const bool drop = qexpr_filter_drop(h.get(), nullptr, nullptr);
    FUZZ_CHECK(qexpr_filter_drop(h.get(), nullptr, nullptr) == drop);

    // The same pieces as shell patterns and as an expression.
    const bool glob = pl_glob_match_list(name.c_str(), text.c_str(), vars.ignore_case);
    FUZZ_CHECK(pl_glob_match_list(name.c_str(), text.c_str(), vars.ignore_case) == glob);
    (void)pl_glob_match(name.c_str(), name.c_str());
    pl_regex re;
    if (regex_tame(text) && re.compile(text.c_str(), vars.ignore_case, &err) == 0) (void)re.search(name.c_str());
  }
  return 0;
}
