// Joining list names under the batch directory, with the confinement check.
#include <gtest/gtest.h>

#include <string>

#include "libpal/err/verr.h"
#include "librdir/mfile_path.h"

using namespace std::string_literals;

TEST(MfilePath, ConfinedTable) {
  struct Case {
    const char* rel;
    int want;
  } cases[] = {
      {"", 1},        {".", 1},          {"a", 1},        {"a/b/c", 1},       {"a/../b", 1},
      {"a/..", 1},    {"./a//b/", 1},    {"..a", 1},      {"a..", 1},         {"/", 0},
      {"/a", 0},      {"..", 0},         {"../a", 0},     {"a/../..", 0},     {"a/../../b", 0},
      {"./..", 0},    {"a/b/../../../c", 0},
      // Only "/" separates: a backslash or a blank is part of a name.
      {"..\\x", 1},  {"a\\..\\..\\x", 1}, {"\\x", 1}, {".. ", 1}, {" ..", 1}, {"a/../.. \t", 1},
      {"a/../../ x", 0}, {"\\/..", 1}, {"\\/../..", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(path_name_is_confined(c.rel), c.want);
  }
}

TEST(MfilePath, JoinsPlainAndEscapedNames) {
  std::string out;
  ASSERT_EQ(path_build_unescape_name(&out, "/d", "f"), 0);
  EXPECT_EQ(out, "/d/f\0\0"s);
  ASSERT_EQ(path_build_unescape_name(&out, "/d/", "a\\tb"), 0);
  EXPECT_EQ(out, "/d/a\tb\0\0"s);
  // Escaped composite name with a stream part keeps the stream part.
  ASSERT_EQ(path_build_unescape_name(&out, "/d", "f\\0X\\0user.tag\\0\\0"), 0);
  EXPECT_EQ(out, "/d/f\0X\0user.tag\0\0"s);
  ASSERT_EQ(path_build_unescape_name(&out, "/d", "f\\0\\0"), 0);
  EXPECT_EQ(out, "/d/f\0\0"s);
  // An already un-escaped multi-part name.
  ASSERT_EQ(path_build_name(&out, "/d", "f\0X\0t\0\0"s), 0);
  EXPECT_EQ(out, "/d/f\0X\0t\0\0"s);
  // The link subdirectory of hard links.
  ASSERT_EQ(path_build_unescape_name(&out, "/d", "l", "s/t"), 0);
  EXPECT_EQ(out, "/d/s/t/l\0\0"s);
  // An empty name is the directory itself.
  ASSERT_EQ(path_build_unescape_name(&out, "/d", ""), 0);
  EXPECT_EQ(out, "/d\0\0"s);
}

TEST(MfilePath, RefusesNamesLeavingTheDirectory) {
  struct Case {
    const char* name;
    const char* sub;
  } cases[] = {
      {"/etc/passwd", ""},   {"../x", ""},  {"a/../../x", ""},  {"..\\0\\0", ""},
      {"\\057etc", ""},      // "/etc" written with an octal escape
      {"x", "/abs"},         {"x", ".."},   {"../../x", "s"},   {"..", "s/.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " sub=" + c.sub);
    std::string out = "old";
    EXPECT_EQ(path_build_unescape_name(&out, "/d", c.name, c.sub), VERR_ACCESS_DENIED);
    EXPECT_TRUE(out.empty());
  }
  // Climbing out of the subdirectory but staying under the directory is fine.
  std::string out;
  EXPECT_EQ(path_build_unescape_name(&out, "/d", "../x", "s"), 0);
  EXPECT_EQ(out, "/d/s/../x\0\0"s);
}

TEST(MfilePath, TooLongJoinGivesFilenameTooLong) {
  std::string out;
  const std::string dir = "/d";  // "/d/" + name + two NULs
  EXPECT_EQ(path_build_unescape_name(&out, dir, std::string(4096 - 5, 'n')), 0);
  EXPECT_EQ(out.size(), 4096u);
  EXPECT_EQ(path_build_unescape_name(&out, dir, std::string(4096 - 4, 'n')), VERR_FILENAME_TOO_LONG);
  EXPECT_TRUE(out.empty());
}

TEST(MfilePath, NameKeepsItsPartsForResolution) {
  mfile_name n;
  ASSERT_EQ(mfile_name_build_unescape(&n, "/d", "a/f\\0X\\0tag\\0\\0", "s"), 0);
  EXPECT_EQ(n.path, "/d/s/a/f\0X\0tag\0\0"s);
  EXPECT_EQ(n.rel, "s/a/f");
  EXPECT_EQ(n.type, "X");
  EXPECT_EQ(n.stream, "tag");
  ASSERT_EQ(mfile_name_build(&n, "/d", ""), 0);
  EXPECT_EQ(n.rel, "");
  EXPECT_EQ(n.type, "");
  EXPECT_EQ(mfile_name_build(&n, "/d", "../x"), VERR_ACCESS_DENIED);
  EXPECT_TRUE(n.path.empty() && n.rel.empty());
  // A backslash and trailing blanks stay in the name to resolve.
  ASSERT_EQ(mfile_name_build_unescape(&n, "/d", "a\\\\b \t"), 0);
  EXPECT_EQ(n.rel, "a\\b \t");
}
