// Evaluating rule sets: operators on text and integer values, the "or" and
// "and" modes, negated and disabled rules, value procedures, verbose lines
// and consistency under concurrent reloads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/qexpr/qexpr.h"
#include "common/log_capture.h"

namespace {

// Loads `rule` alone and tells whether it holds for the table (a single
// plain rule in "and" mode keeps the record exactly when it holds).
bool holds(qexpr_vars* vars, const std::string& rule) {
  qexpr_ptr h = qexpr_init(vars);
  std::string err;
  EXPECT_EQ(qexpr_load(h.get(), rule.c_str(), &err), 0) << rule << ": " << err;
  return !qexpr_filter_drop(h.get(), nullptr, nullptr);
}

struct op_case {
  const char* rule;
  bool expected;
};

TEST(QexprEval, TextOperators) {
  qexpr_vars vars;
  qexpr_var_set_str(&vars, "s", "Hello big_world 42");
  const op_case cases[] = {
      {"s == 'Hello big_world 42'", true},
      {"s == 'hello big_world 42'", false},
      {"s != x", true},
      {"s < Hz", true},
      {"s > Hz", false},
      {"s <= 'Hello big_world 42'", true},
      {"s >= Help", false},
      {"s find big", true},
      {"s !find small", true},
      {"s gfind big", false},  // "big_world" is one word
      {"s gfind big_world", true},
      {"s gfind 42", true},
      {"s gfind ello", false},
      {"s !gfind world", true},
      {"s startswith Hell", true},
      {"s !startswith Hell", false},
      {"s endswith 42", true},
      {"s !endswith 4", true},
      {"s glob 'Hello*'", true},
      {"s glob '*.txt|*42'", true},
      {"s !glob 'x*|y*'", true},
      {"s match '^H.*[0-9]+$'", true},
      {"s match 'big_(world|moon)'", true},
      {"s !match '^world'", true},
      {"s match '(unclosed'", false},  // an impossible expression matches nothing
      {"s !match '(unclosed'", true},
      {"s findhex 48656c6c6f", true},  // "Hello"
      {"s findhex 48??6c", true},
      {"s findhex 4?656c", true},
      {"s findhex 6c6c6c", false},
      {"s findhex zz", false},
      {"s !findhex 00", true},
  };
  for (const op_case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(holds(&vars, c.rule), c.expected);
  }
}

TEST(QexprEval, IgnoreCaseUsesTheCaselessTwins) {
  qexpr_vars vars;
  vars.ignore_case = true;
  qexpr_var_set_str(&vars, "s", "Report.TXT");
  const op_case cases[] = {
      {"s == report.txt", true},       {"s != REPORT.txt", false},   {"s find port.t", true},
      {"s startswith rep", true},      {"s endswith .txt", true},    {"s glob *.txt", true},
      {"s match '^report'", true},     {"s gfind REPORT", true},     {"s < REPORTZ", true},
      {"s findhex 5265", true},        {"s findhex 7265", false},  // bytes keep their case
  };
  for (const op_case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(holds(&vars, c.rule), c.expected);
  }
  // Without a table texts compare without case as well.
  qexpr_ptr h = qexpr_init(nullptr);
  std::string err;
  ASSERT_EQ(qexpr_load(h.get(), "s == REPORT.txt", &err), 0);
  qexpr_value v;
  v.text = "report.TXT";
  auto proc = [](void* ctx, const char*, qexpr_value* out) {
    *out = *static_cast<qexpr_value*>(ctx);
    return 0;
  };
  EXPECT_FALSE(qexpr_filter_drop(h.get(), proc, &v));
}

TEST(QexprEval, IntegerOperators) {
  qexpr_vars vars;
  qexpr_var_set_num(&vars, "n", QEXPR_T_U32, 0x11223344);
  qexpr_var_set_num(&vars, "b", QEXPR_T_U8, 0x1FF);  // cut to 0xFF
  qexpr_var_set_num(&vars, "big", QEXPR_T_U64, UINT64_MAX);
  const op_case cases[] = {
      {"n == 287454020", true},
      {"n == 0x11223344", true},
      {"n > 0x11223343", true},
      {"n < 1e9", true},
      {"n >= 2.87454020e8", true},
      {"n != 0b101", true},
      {"b == 255", true},
      {"b == 0b11111111", true},
      {"big == -1", true},
      {"big > 1", true},
      {"n find 7454", true},  // decimal text "287454020"
      {"n startswith 2874", true},
      {"n glob 28*20", true},
      {"n match '^[0-9]{9}$'", true},
      {"n findhex 44332211", true},  // the value's bytes as held in memory
      {"n findhex 3322", true},
      {"n findhex 11223344", false},
      {"n findhex 4?3?22", true},
      {"b findhex ff", true},
  };
  for (const op_case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(holds(&vars, c.rule), c.expected);
  }
}

class QexprModes : public ::testing::Test {
 protected:
  void SetUp() override {
    qexpr_var_set_num(&vars_, "size", QEXPR_T_U64, 10);
    qexpr_var_set_str(&vars_, "name", "a.txt");
    h_ = qexpr_init(&vars_);
  }
  // Loads `text` and evaluates; also returns, in *asked, which variables a
  // value procedure was asked for, in order.
  bool drop(const std::string& text, std::string* asked = nullptr) {
    std::string err;
    EXPECT_EQ(qexpr_load(h_.get(), text.c_str(), &err), 0) << err;
    if (asked == nullptr) return qexpr_filter_drop(h_.get(), nullptr, nullptr);
    struct ctx_t {
      qexpr_vars* vars;
      std::string* asked;
    } ctx{&vars_, asked};
    asked->clear();
    return qexpr_filter_drop(
        h_.get(),
        [](void* c, const char* name, qexpr_value* out) {
          auto* x = static_cast<ctx_t*>(c);
          *x->asked += name;
          *x->asked += ' ';
          auto it = x->vars->values.find(name);
          if (it == x->vars->values.end()) return -1;
          *out = it->second;
          return 0;
        },
        &ctx);
  }
  qexpr_vars vars_;
  qexpr_ptr h_;
};

TEST_F(QexprModes, OrModeStopsAtTheFirstRuleThatKeeps) {
  std::string asked;
  EXPECT_FALSE(drop("@rule_mode or\nsize > 5\nname == b.txt", &asked));
  EXPECT_EQ(asked, "size ");
  EXPECT_TRUE(drop("@rule_mode or\nsize > 50\nname == b.txt", &asked));
  EXPECT_EQ(asked, "size name ");
  EXPECT_FALSE(drop("@rule_mode or\nsize > 50\nname == a.txt", &asked));
  // A negated rule that holds drops at once.
  EXPECT_TRUE(drop("@rule_mode or\n!size > 5\nname == a.txt", &asked));
  EXPECT_EQ(asked, "size ");
  // A negated rule that fails decides nothing in "or" mode.
  EXPECT_FALSE(drop("@rule_mode or\n!size > 50", &asked));
  EXPECT_TRUE(drop("@rule_mode or\n!size > 50\nname == b.txt", &asked));
  EXPECT_EQ(asked, "size name ");
}

TEST_F(QexprModes, AndModeStopsAtTheFirstRuleThatDrops) {
  std::string asked;
  EXPECT_TRUE(drop("size > 50\nname == a.txt", &asked));
  EXPECT_EQ(asked, "size ");
  EXPECT_FALSE(drop("size > 5\nname == a.txt", &asked));
  EXPECT_EQ(asked, "size name ");
  EXPECT_TRUE(drop("size > 5\nname == b.txt", &asked));
  // A negated rule that fails keeps the record at once; one that holds
  // decides nothing yet.
  EXPECT_FALSE(drop("!size > 50\nname == b.txt", &asked));
  EXPECT_EQ(asked, "size ");
  EXPECT_FALSE(drop("!size > 5\nname == a.txt", &asked));
  EXPECT_EQ(asked, "size name ");
  EXPECT_TRUE(drop("name == a.txt\n!size > 5", &asked));
  EXPECT_EQ(asked, "name size ");
}

TEST_F(QexprModes, NoRuleEvaluated) {
  EXPECT_TRUE(drop("@rule_mode or"));
  EXPECT_FALSE(drop("@rule_mode and"));
  EXPECT_FALSE(drop(""));
  // Disabled rules are never evaluated.
  std::string asked;
  EXPECT_TRUE(drop("@rule_mode or\n~size > 5", &asked));
  EXPECT_EQ(asked, "");
  EXPECT_FALSE(drop("~size > 50", &asked));
  EXPECT_EQ(asked, "");
}

TEST_F(QexprModes, IncludeRulesAreEvaluatedAfterTheMainOnes) {
  std::string path = std::filesystem::temp_directory_path() / "qexpr_eval_include.rules";
  std::ofstream(path) << "name == b.txt\n";
  std::string asked;
  EXPECT_TRUE(drop("size > 5\n@include " + path, &asked));
  EXPECT_EQ(asked, "size name ");
  std::filesystem::remove(path);
}

TEST_F(QexprModes, MissingValuesSkipTheRule) {
  log_capture log;
  std::string asked;
  // The value procedure fails for "other": logged and skipped.
  qexpr_var_set_str(&vars_, "other", "x");
  std::string err;
  ASSERT_EQ(qexpr_load(h_.get(), "other == y\nsize > 5", &err), 0);
  vars_.values.erase("other");
  struct ctx_t {
    qexpr_vars* vars;
  } ctx{&vars_};
  bool dropped = qexpr_filter_drop(
      h_.get(),
      [](void* c, const char* name, qexpr_value* out) {
        auto* x = static_cast<ctx_t*>(c);
        auto it = x->vars->values.find(name);
        if (it == x->vars->values.end()) return -1;
        *out = it->second;
        return 0;
      },
      &ctx);
  EXPECT_FALSE(dropped);
  EXPECT_NE(log.joined().find("var_proc get_arg1 [other] failed\n"), std::string::npos);
  // From the table: a name that is not there is skipped quietly.
  EXPECT_FALSE(qexpr_filter_drop(h_.get(), nullptr, nullptr));
}

TEST_F(QexprModes, VerboseLogsEveryEvaluation) {
  vars_.verbose = true;
  log_capture log;
  EXPECT_TRUE(drop("size > 5\n!name find txt"));
  ASSERT_EQ(log.all().size(), 2u) << log.joined();
  EXPECT_EQ(log.all()[0], "> size[10] [5] = 1\n");
  EXPECT_EQ(log.all()[1], "!find name[a.txt] [txt] = 1\n");
}

// Two rule sets that differ in mode, rule count and include: a record judged
// by a mix of them would show a count or result neither of them gives.
TEST(QexprConcurrency, EvaluationSeesOneWholeRuleSet) {
  std::string inc = std::filesystem::temp_directory_path() / "qexpr_concurrency.rules";
  std::ofstream(inc) << "x == 2\nx == 3\nx == 4\n";
  const std::string set_a = "x == 1\nx == 1\n";                          // and: 2 asked, kept
  const std::string set_b = "@rule_mode or\nx == 5\n@include " + inc;  // or: 4 asked, dropped
  qexpr_vars vars;
  qexpr_var_set_num(&vars, "x", QEXPR_T_U32, 1);
  qexpr_ptr h = qexpr_init(&vars);
  std::string err;
  ASSERT_EQ(qexpr_load(h.get(), set_a.c_str(), &err), 0) << err;

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> seen_a{0}, seen_b{0};
  auto reader = [&] {
    while (!stop.load()) {
      int asked = 0;
      bool dropped = qexpr_filter_drop(
          h.get(),
          [](void* c, const char*, qexpr_value* out) {
            ++*static_cast<int*>(c);
            out->type = QEXPR_T_U32;
            out->num = 1;
            return 0;
          },
          &asked);
      if (asked == 2 && !dropped) {
        ++seen_a;
      } else if (asked == 4 && dropped) {
        ++seen_b;
      } else {
        ++bad;
      }
    }
  };
  auto dumper = [&] {
    while (!stop.load()) {
      std::string dump = qexpr_dump_rules_str(h.get());
      bool or_mode = dump.find("rule_mode=or") != std::string::npos;
      bool has_b = dump.find("x == 5") != std::string::npos && dump.find("x == 4") != std::string::npos;
      if (or_mode != has_b) ++bad;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  readers.emplace_back(dumper);
  // At least 400 loads, and on until the readers evaluated a few hundred
  // times between them (threads may start late on a busy machine).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 400 || (seen_a.load() + seen_b.load() < 200 && std::chrono::steady_clock::now() < until);
       ++i) {
    std::string e;
    ASSERT_EQ(qexpr_load(h.get(), (i % 2 == 0 ? set_b : set_a).c_str(), &e), 0) << e;
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  std::filesystem::remove(inc);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(seen_a.load() + seen_b.load(), 0);
}

}  // namespace
