// Loading rule texts: commands, one level of include files, variable
// expansion in values, and keeping the rules in force on errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "libpal/qexpr/qexpr.h"

namespace {

namespace fs = std::filesystem;

// Loads rule texts into a handle bound to a small variable table, then compares return codes,
// error texts and dumps of the rules. A successful load replaces the whole rule set, mode
// included, while a failed one leaves the former set in force, so one handle can serve several
// loads in a test. Errors give -1, except an unknown variable, which gives -2. Files to include or
// load are written below dir_, which TearDown removes.
class QexprLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qexpr_load_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    qexpr_var_set_num(&vars_, "size", QEXPR_T_U64, 10);
    qexpr_var_set_str(&vars_, "name", "report.txt");
    qexpr_var_set_str(&vars_, "base", "abc");
    h_ = qexpr_init(&vars_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& file, const std::string& text) {
    std::string path = dir_ + "/" + file;
    // The stream is a temporary object, so the file is flushed and closed when this statement
    // ends, before the path is handed out.
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
  qexpr_vars vars_;
  // Declared after vars_, so the handle is destroyed before the table it was given.
  qexpr_ptr h_;
};

TEST_F(QexprLoad, RuleModeCommand) {
  std::string err;
  ASSERT_EQ(qexpr_load(h_.get(), "@rule_mode or\nsize > 1", &err), 0) << err;
  // With a start position of 0, rfind tests for a prefix: it returns 0 on a match and npos
  // otherwise.
  EXPECT_EQ(qexpr_dump_main_rules(h_.get()).rfind("# rule_mode=or\n", 0), 0u);
  // A text without the command is back to the default.
  ASSERT_EQ(qexpr_load(h_.get(), "size > 1", &err), 0) << err;
  EXPECT_EQ(qexpr_dump_main_rules(h_.get()).rfind("# rule_mode=and\n", 0), 0u);

  EXPECT_EQ(qexpr_load(h_.get(), "@rule_mode xor", &err), -1);
  EXPECT_EQ(err, "rule_mode = xor error, [or and]");
  EXPECT_EQ(qexpr_load(h_.get(), "@nosuch thing", &err), -1);
  EXPECT_EQ(err, "unsupprot cmd [nosuch] error");
  // A disabled command is kept but not run.
  ASSERT_EQ(qexpr_load(h_.get(), "~@rule_mode xor", &err), 0) << err;
}

TEST_F(QexprLoad, IncludeAddsItsRulesAfterTheMainOnes) {
  std::string inc = write("inc.rules", "name endswith .txt\n@rule_mode or\n");
  std::string err;
  std::string text = "size > 1\n@include " + inc + "\n";
  ASSERT_EQ(qexpr_load(h_.get(), text.c_str(), &err), 0) << err;
  // The mode set inside the include file governs the whole set, as the header shows. The first
  // column holds @ for a command and a blank for a plain rule.
  EXPECT_EQ(qexpr_dump_rules_str(h_.get()),
            "# rule_mode=or\n"
            "#main----------------------\n"
            " size > 1\n"
            "@ include " + inc + "\n"
            "#include-------------------\n"
            " name endswith .txt\n"
            "@ rule_mode or\n"
            "#end-----------------------\n");
  // The main dump leaves out the included rules, yet its header still says or, which came from the
  // include file.
  EXPECT_EQ(qexpr_dump_main_rules(h_.get()),
            "# rule_mode=or\n#main----------------------\n size > 1\n@ include " + inc +
                "\n#end-----------------------\n");

  std::string spaced = write("with space.rules", "size < 100\n");
  text = "@include '" + spaced + "'";
  ASSERT_EQ(qexpr_load(h_.get(), text.c_str(), &err), 0) << err;
  // The dump puts quotes around a path with a space, whereas the path without one was printed bare
  // above.
  EXPECT_NE(qexpr_dump_rules_str(h_.get()).find("@ include '" + spaced + "'\n"), std::string::npos);
}

TEST_F(QexprLoad, IncludeErrors) {
  std::string inner = write("inner.rules", "size > 1\n");
  std::string outer = write("outer.rules", "@include " + inner + "\n");
  std::string bad = write("bad.rules", "size > 1 x\n");
  std::string err;
  // outer is the one level allowed; its own @include makes a second and is refused, although inner
  // holds a valid rule.
  std::string text = "@include " + outer;
  EXPECT_EQ(qexpr_load(h_.get(), text.c_str(), &err), -1);
  EXPECT_EQ(err, "Only one level of include is supported");

  text = "@include " + bad;
  EXPECT_EQ(qexpr_load(h_.get(), text.c_str(), &err), -1);
  EXPECT_EQ(err, "1:10 [x-0x78] syntax error=6");

  setenv("QEXPR_TEST_DIR", dir_.c_str(), 1);
  EXPECT_EQ(qexpr_load(h_.get(), "@include ${QEXPR_TEST_DIR}/missing.rules", &err), -1);
  // The message gives the path twice, first as written and then with the variable expanded.
  EXPECT_EQ(err, "include [${QEXPR_TEST_DIR}/missing.rules][" + dir_ + "/missing.rules] error: No such file or directory");
  unsetenv("QEXPR_TEST_DIR");
}

TEST_F(QexprLoad, ValuesAreUnescapedAndExpanded) {
  setenv("QEXPR_TEST_ENV", "from-env", 1);
  std::string err;
  // Bare and double-quoted values are expanded, single-quoted ones are not. A name comes from the
  // table or the environment, a number turns into decimal text, and an unknown name stays as
  // written. In the last rule \x41 is A and octal \102 is B, and the dump escapes the single
  // backslash that remains.
  ASSERT_EQ(qexpr_load(h_.get(),
                       "name == \"${base}x\"\n"
                       "name == ${QEXPR_TEST_ENV}\n"
                       "name == '${QEXPR_TEST_ENV}'\n"
                       "name == ${size}\n"
                       "name == ${no_such_variable_anywhere}\n"
                       "name == \"a\\x41\\102\\\\\"\n",
                       &err),
            0)
      << err;
  // Expansion happened during the load, so the dump still shows from-env after the variable is
  // gone.
  unsetenv("QEXPR_TEST_ENV");
  EXPECT_EQ(qexpr_dump_main_rules(h_.get()),
            "# rule_mode=and\n#main----------------------\n"
            " name == abcx\n"
            " name == from-env\n"
            " name == ${QEXPR_TEST_ENV}\n"
            " name == 10\n"
            " name == ${no_such_variable_anywhere}\n"
            " name == aAB\\\\\n"
            "#end-----------------------\n");
}

TEST_F(QexprLoad, DateVariables) {
  auto date = [](time_t back) {
    time_t t = time(nullptr) - back;
    struct tm tm_buf;
    localtime_r(&t, &tm_buf);
    char buf[48];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm_buf.tm_year + 1900, tm_buf.tm_mon + 1, tm_buf.tm_mday);
    return std::string(buf);
  };
  // Taken before the load and compared again after the dump, because a midnight in between could
  // shift the expected dates by a day.
  std::string before = date(0);
  std::string err;
  ASSERT_EQ(qexpr_load(h_.get(), "name == ${today}\nname == ${last_week}\nname == ${last_mon}\nname == ${last_year}",
                       &err),
            0)
      << err;
  std::string dump = qexpr_dump_main_rules(h_.get());
  if (date(0) != before) GTEST_SKIP() << "the date changed during the test";
  EXPECT_NE(dump.find(" name == " + date(0) + "\n"), std::string::npos) << dump;
  // The spans are fixed numbers of days, not calendar steps: 604800 seconds are 7 days, 2592000
  // are 30 and 31536000 are 365. From 31 March, last_mon therefore gives 1 March.
  EXPECT_NE(dump.find(" name == " + date(604800) + "\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find(" name == " + date(2592000) + "\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find(" name == " + date(31536000) + "\n"), std::string::npos) << dump;
}

TEST_F(QexprLoad, UnknownVariableIsRefusedWithMinusTwo) {
  std::string err;
  // The first rule is valid on its own, but one unknown name refuses the whole text.
  EXPECT_EQ(qexpr_load(h_.get(), "size > 1\nnosuch == 2", &err), -2);
  EXPECT_EQ(err, "var [nosuch] does not exist");
  // Without a table any name passes the check.
  EXPECT_EQ(qexpr_check("nosuch == 2", &err), 0);
}

TEST_F(QexprLoad, AFailedLoadKeepsTheRulesInForce) {
  std::string err;
  ASSERT_EQ(qexpr_load(h_.get(), "@rule_mode or\nsize > 5", &err), 0) << err;
  const std::string before = qexpr_dump_rules_str(h_.get());
  // The texts fail for different reasons: syntax, a bad command argument, an unknown variable and
  // an include file that cannot be opened.
  const char* bad_texts[] = {"size > 1 x", "@rule_mode xor", "nosuch == 1", "@include /nonexistent/dir/r"};
  for (const char* bad : bad_texts) {
    SCOPED_TRACE(bad);
    // Accepts both failure codes, since nosuch gives -2 and a bad mode gives -1.
    EXPECT_LT(qexpr_load(h_.get(), bad, &err), 0);
    EXPECT_EQ(qexpr_dump_rules_str(h_.get()), before);
    EXPECT_FALSE(qexpr_filter_drop(h_.get(), nullptr, nullptr));  // size 10 > 5 keeps it
  }
}

TEST_F(QexprLoad, LoadFileAndCheck) {
  std::string path = write("main.rules", "# rules\nname glob *.txt|*.log\n");
  std::string err;
  ASSERT_EQ(qexpr_load_file(h_.get(), path.c_str(), &err), 0) << err;
  EXPECT_NE(qexpr_dump_main_rules(h_.get()).find(" name glob *.txt|*.log\n"), std::string::npos);
  EXPECT_EQ(qexpr_load_file(h_.get(), (dir_ + "/none.rules").c_str(), &err), -1);
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;

  // The semicolon ends a rule as a newline does; otherwise the words after it would be a syntax
  // error, as in "size > 1 x".
  EXPECT_EQ(qexpr_check("size > 1; @rule_mode or", &err), 0);
  EXPECT_EQ(qexpr_check("@rule_mode maybe", &err), -1);
  EXPECT_EQ(err, "rule_mode = maybe error, [or and]");
  // A check never changes a rule set.
  EXPECT_NE(qexpr_dump_main_rules(h_.get()).find(" name glob"), std::string::npos);
}

}  // namespace
