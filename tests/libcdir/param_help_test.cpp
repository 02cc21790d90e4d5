// Every row of the tables that parse modes, flags and `param=` keys carries
// its one-line help, so a new word cannot reach the command line without it.
#include <gtest/gtest.h>

#include "libcdir/param.h"

namespace {

TEST(ParamHelp, EveryWordHasItsMeaning) {
  for (const auto& [kind, rows] : {std::pair{"mode", libcdir_mode_help()}, std::pair{"flag", libcdir_flag_help()},
                                   std::pair{"param", libcdir_setting_help()}}) {
    EXPECT_FALSE(rows.empty()) << kind;
    for (const help_row& r : rows) {
      SCOPED_TRACE(std::string(kind) + " " + r.word);
      EXPECT_FALSE(r.word.empty());
      EXPECT_GE(r.meaning.size(), 10u);
      EXPECT_EQ(r.meaning.find('\n'), std::string::npos);  // one line
    }
  }
  // Every setting states its default.
  for (const help_row& r : libcdir_setting_help()) EXPECT_FALSE(r.def.empty()) << r.word;
}

}  // namespace
