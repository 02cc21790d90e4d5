// Parsing rules of the INI back-end: values, quotes, comments, sections,
// case, continuation lines, syntax errors and the line length limit.
#include <gtest/gtest.h>

#include "conf_test_util.h"
#include "libconf/conf.h"

using conf_test::LogCapture;
using conf_test::TempDir;

namespace {

// Loads short INI texts and checks what the lookup calls return, so each test pins one parsing
// rule. The text goes through conf_load_str into a conf_ptr, which owns the handle until the test
// ends; the last two tests load a real file with conf_load instead. A null handle means that the
// whole load failed, while a bad line inside a good load shows up as a log message. Tests that
// check messages create their LogCapture before parsing, because the messages are written during
// the load.
conf_ptr parse(const std::string& text) { return conf_ptr(conf_load_str(text.c_str(), CONF_TYPE_INI)); }

TEST(IniParse, ValueForms) {
  struct Case {
    const char* line;
    const char* value;  // null: the key must be missing
  } cases[] = {
      {"level = dbg ; comment", "dbg"},
      {"level=dbg#comment", "dbg"},
      {"k = \"a;b # c\"", "a;b # c"},
      {"k = \"  padded  \" ; note", "  padded  "},
      {"k = 'single;quoted'", "single;quoted"},
      {"k = ''", ""},
      {"k = \"\"", ""},
      {"k = \"\" ; c", ""},
      {"k =", ""},
      {"k = ; only a comment", ""},
      {"k = #hash", ""},
      {"k = \"unclosed", "\"unclosed"},
      {"k = a = b", "a = b"},
      {"  spaced key   =   v v  ", "v v"},
      {"= v", nullptr},
      {"no equals sign", nullptr},
  };
  // Each line is loaded alone under [s] into a fresh handle, so a key count of zero proves that
  // the line stored nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto h = parse(std::string("[s]\n") + c.line + "\n");
    ASSERT_NE(h, nullptr);
    // The key is worked out from the line's own text: "spaced" anywhere gives "spaced key",
    // "level" at the start gives "level", and the rest use "k".
    std::string key = std::string(c.line).find("spaced") != std::string::npos ? "spaced key"
                      : std::string(c.line).find("level") == 0                 ? "level"
                                                                               : "k";
    // The special default tells a missing key from an empty value: "k =" must give "", not the
    // default.
    const char* v = conf_get_str(h.get(), "s", key.c_str(), CONF_NOT_EXIST_VAL);
    if (c.value == nullptr) {
      EXPECT_STREQ(v, CONF_NOT_EXIST_VAL);
      // "= v" has no key to look up, so the count is what shows that no entry with an empty name
      // was stored.
      EXPECT_EQ(conf_keys(h.get(), "s").size(), 0u);
    } else {
      EXPECT_STREQ(v, c.value);
    }
  }
}

TEST(IniParse, SectionsAndKeysAreCaseSensitive) {
  // Blanks inside the brackets are trimmed: "[ spaced ]" is found as "spaced".
  auto h = parse("[Log]\nLevel=1\nlevel=2\n[log]\nlevel=3\n[ spaced ]\nx=4\n");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(conf_get_str(h.get(), "Log", "Level", ""), "1");
  EXPECT_STREQ(conf_get_str(h.get(), "Log", "level", ""), "2");
  EXPECT_STREQ(conf_get_str(h.get(), "log", "level", ""), "3");
  EXPECT_STREQ(conf_get_str(h.get(), "log", "Level", "none"), "none");
  EXPECT_STREQ(conf_get_str(h.get(), "LOG", "level", "none"), "none");
  EXPECT_STREQ(conf_get_str(h.get(), "spaced", "x", ""), "4");
  EXPECT_EQ(conf_sections(h.get()), (std::vector<std::string>{"Log", "log", "spaced"}));
}

TEST(IniParse, LaterValueWinsAndSectionsMerge) {
  // The second [a] reopens the first one: x goes from 1 to 3 but is listed once, and z joins the
  // same section.
  auto h = parse("[a]\nx=1\n[b]\ny=2\n[a]\nx=3\nz=4\n");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(conf_get_str(h.get(), "a", "x", ""), "3");
  EXPECT_EQ(conf_keys(h.get(), "a"), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(conf_sections(h.get()), (std::vector<std::string>{"a", "b"}));
}

TEST(IniParse, SettingBeforeAnySectionHasEmptySectionName) {
  auto h = parse("top=1\n[s]\nx=2\n");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(conf_get_str(h.get(), "", "top", ""), "1");
  // A path is section, tab, key, so an empty section name leaves a leading tab.
  EXPECT_STREQ(conf_get_path(h.get(), "\ttop", "d"), "1");
  // The empty name can be used for lookups but does not count as a section.
  EXPECT_FALSE(conf_has_section(h.get(), ""));
}

TEST(IniParse, SyntaxErrorSkipsLineAndGoesOn) {
  LogCapture logs;
  auto h = parse("[s]\na=1\nthis line is junk\nb=2\n");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(conf_get_str(h.get(), "s", "a", ""), "1");
  EXPECT_STREQ(conf_get_str(h.get(), "s", "b", ""), "2");
  EXPECT_EQ(conf_keys(h.get(), "s").size(), 2u);
  // Lines count from 1 and the header is included: [s] is 1, a=1 is 2, the junk is 3.
  EXPECT_TRUE(logs.has("conf|7|syntax error in (3):\n-> this line is junk\n"));
}

TEST(IniParse, SectionNameWithTabIsASyntaxError) {
  // Section and key are joined by a tab inside the store: "[w\ts]" must not
  // turn into a key "s" of section "w" (nor survive a save as "s=").
  LogCapture logs;
  auto h = parse("[w]\nk=1\n[w\ts]\nj=2\n");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(conf_sections(h.get()), std::vector<std::string>{"w"});
  EXPECT_FALSE(conf_has_key(h.get(), "w", "s"));
  // The rejected header does not end the current section, so j=2 lands in w.
  EXPECT_STREQ(conf_get_str(h.get(), "w", "j", "d"), "2");  // still in section w
  EXPECT_TRUE(logs.has("syntax error in (3)"));
}

TEST(IniParse, BackslashContinuesOnNextLine) {
  LogCapture logs;
  // In the source, "\\\n" is one backslash followed by a newline.
  auto h = parse("[s]\npath = /a/b\\\n/c/d   \nnext=1\nkey = part1 \\\n  \\\n part2\n");
  ASSERT_NE(h, nullptr);
  // The two parts join without a blank, and the blanks after "/c/d" are trimmed as at any line
  // end.
  EXPECT_STREQ(conf_get_str(h.get(), "s", "path", ""), "/a/b/c/d");
  EXPECT_STREQ(conf_get_str(h.get(), "s", "next", ""), "1");
  // Blanks at the joints are kept: one after part1, two from the middle line and one before part2
  // make four.
  EXPECT_STREQ(conf_get_str(h.get(), "s", "key", ""), "part1    part2");
  EXPECT_TRUE(logs.has("conf|7|null_line_3\n"));
}

TEST(IniParse, ContinuationAtEndOfInputKeepsTheSetting) {
  // The input ends right after the backslash, with no line left to join; the backslash itself must
  // not become part of the value.
  auto h = parse("[s]\nk = v\\");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(conf_get_str(h.get(), "s", "k", ""), "v");
}

// Unlike a syntax error, an over-long line fails the whole load. For joined lines the sum counts:
// 2 + 600 + 600 = 1202 is too long although each part would fit.
TEST(IniParse, LineLengthLimit) {
  // 1022 characters and the newline fit; one more character does not.
  std::string ok = "k=" + std::string(1020, 'v');
  auto h = parse("[s]\n" + ok + "\n");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(strlen(conf_get_str(h.get(), "s", "k", "")), 1020u);

  LogCapture logs;
  // One more v makes 1023 characters. The x=1 after it is not loaded either, since no handle comes
  // back.
  EXPECT_EQ(parse("[s]\n" + ok + "v\nx=1\n"), nullptr);
  EXPECT_TRUE(logs.has("conf|3|input line too long in (2): \n"));
  EXPECT_EQ(parse("[s]\nk=" + std::string(1998, 'x') + "\n"), nullptr);
  // Joined continuation lines count together.
  EXPECT_EQ(parse("[s]\nk=" + std::string(600, 'x') + "\\\n" + std::string(600, 'y') + "\n"), nullptr);
  // The last line may end without a newline.
  auto last = parse("[s]\nk=tail");
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(conf_get_str(last.get(), "s", "k", ""), "tail");
}

TEST(IniParse, LongLineInFileFailsWholeLoad) {
  TempDir dir;
  std::string path = dir.file("long.ini");
  // The good settings on both sides of the long line do not rescue the load.
  conf_test::write_file(path, "[s]\na=1\nk=" + std::string(2000, 'x') + "\nb=2\n");
  EXPECT_EQ(conf_load(path.c_str()), nullptr);
}

TEST(IniParse, ByteOrderMarkAndCarriageReturnsAreIgnored) {
  TempDir dir;
  std::string path = dir.file("win.ini");
  // The hex escape ends at "[" because that is not a hex digit. A mark left in place would stand
  // before the first header, and a carriage return would end up behind the value or the closing
  // quote.
  conf_test::write_file(path, "\xEF\xBB\xBF[s]\r\nk = v\r\nq = \"x y\"\r\n");
  conf_ptr h(conf_load(path.c_str()));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(conf_sections(h.get()), (std::vector<std::string>{"s"}));
  EXPECT_STREQ(conf_get_str(h.get(), "s", "k", ""), "v");
  EXPECT_STREQ(conf_get_str(h.get(), "s", "q", ""), "x y");
}

}  // namespace
