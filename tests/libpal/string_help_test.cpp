// The nearest word for "did you mean", and the help document's two
// renderings: terminal text and man macros that groff reads as meant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/string/str_help.h"

namespace {

TEST(StrHelp, EditDistanceCountsSwapsOnce) {
  struct Case {
    const char* a;
    const char* b;
    size_t d;
  };
  for (const Case& c : std::vector<Case>{{"", "", 0},
                                         {"", "of", 2},
                                         {"off", "of", 1},
                                         {"sycn", "sync", 1},   // neighbours swapped
                                         {"ab", "ba", 1},
                                         {"kitten", "sitting", 3},
                                         {"mode", "mode", 0}}) {
    EXPECT_EQ(str_edit_distance(c.a, c.b), c.d) << c.a << " " << c.b;
    EXPECT_EQ(str_edit_distance(c.b, c.a), c.d) << c.b << " " << c.a;
  }
}

TEST(StrHelp, ClosestWordOnlyForALikelySlip) {
  const std::vector<std::string> keys{"mode", "if", "of", "flag", "param", "ls_mode"};
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"off", "of"},
                                         {"If", "if"},
                                         {"flga", "flag"},
                                         {"ls-mode", "ls_mode"},
                                         {"mode", ""},    // exact: no slip to point at
                                         {"x", ""},       // one letter could be anything
                                         {"bogus", ""},   // nothing near
                                         {"", ""}}) {
    EXPECT_EQ(str_closest_word(c.text, keys), c.want) << c.text;
  }
}

TEST(StrHelp, TextAndManCarryTheSameRows) {
  help_doc doc;
  doc.name = "tool";
  doc.version = "1.2";
  doc.date = "2026-01-01";
  doc.summary = "does things";
  doc.synopsis = "key=VALUE";
  doc.description = "First paragraph.\n\n.Second starts with a dot";
  doc.sections = {{"Keys", "", {{"a_very_long_key_name=VALUE", "7", "one-line meaning"}, {"b=\\x", "", "back\\slash"}}}};
  doc.examples = {{"tool -h", "help"}};
  const std::string text = help_render_text(doc);
  EXPECT_NE(text.find("usage: tool key=VALUE\n"), std::string::npos) << text;
  // A word too long for its column puts the meaning on the next line.
  EXPECT_NE(text.find("  a_very_long_key_name=VALUE\n                        one-line meaning (default: 7)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  b=\\x                  back\\slash\n"), std::string::npos) << text;

  const std::string man = help_render_man(doc);
  EXPECT_TRUE(man.starts_with(".TH TOOL 1 \"2026-01-01\" \"tool 1.2\" \"User Commands\"\n")) << man;
  EXPECT_NE(man.find(".TP\n.B a_very_long_key_name=VALUE\none\\-line meaning (default: 7)\n"), std::string::npos)
      << man;
  EXPECT_NE(man.find(".B b=\\ex\nback\\eslash\n"), std::string::npos) << man;
  // A line of text that starts with "." would be read as a request.
  EXPECT_NE(man.find(".PP\n\\&.Second starts with a dot\n"), std::string::npos) << man;
  EXPECT_NE(man.find(".SH EXAMPLES\n.TP\n.B tool \\-h\nhelp\n"), std::string::npos) << man;
}

}  // namespace
