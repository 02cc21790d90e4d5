// Every row of the tables that parse modes, flags and `param=` keys carries
// its one-line help, so a new word cannot reach the command line without it.
#include <gtest/gtest.h>

#include "libcdir/cdir_sync.h"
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

// The file_ops help names every letter the trace prints, and no mode or
// text claims a fixed 3 s slack: how far apart times may be is the time
// window's (by the file systems, or time_window=).
TEST(ParamHelp, TraceLettersAndTimeRuleAreTheProgramsOwn) {
  std::string file_ops;
  for (const help_row& r : libcdir_flag_help()) {
    if (r.word == "file_ops") file_ops = r.meaning;
  }
  const std::string letters = file_ops.substr(file_ops.find('(') + 1, file_ops.find(')') - file_ops.find('(') - 1);
  for (uint8_t st = CDIR_ST_NEW; st <= CDIR_ST_CONTENT; ++st) {
    EXPECT_NE(letters.find(cdir_status_letter(st)), std::string::npos) << cdir_status_letter(st) << " in " << file_ops;
  }
  for (const help_row& r : libcdir_mode_help()) EXPECT_EQ(r.meaning.find("3 s"), std::string::npos) << r.word;
}

}  // namespace
