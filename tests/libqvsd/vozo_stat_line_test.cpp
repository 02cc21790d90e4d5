// The server's entry lines, long and short form, escaped and plain names,
// and the attribute list a stat by path may add.
#include "libqvsd/vozo_stat_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds tab-separated entry lines to vozo_stat_line_parse and compares the returned field count
// and the filled os_dirent with the expected values. A line is one of the number prefixes below
// plus a name and a link, and in one form an attribute list. That gives 8 + 2 = 10 fields for the
// short form, 17 + 2 = 19 for the long one and 20 with a list.
struct LineCase {
  const char* label;
  std::string line;
  vozo_stat_form form;
  bool escaped;
  int fields;
  const char* name;
  const char* link;
  int64_t size;
  int32_t mtime_ns;
  const char* xattr = "";
};

// Both prefixes begin with the same eight numbers, so size (the eighth, 4096) and mtime seconds
// (the sixth, 200) are expected alike. Nanoseconds exist only in the long form, where the tenth
// number gives 2; short lines leave 0.
const std::string kLongNums = "1\t420\t0\t0\t100\t200\t300\t4096\t1\t2\t3\t1\t66\t0\t77\t4096\t8";
const std::string kShortNums = "1\t420\t0\t0\t100\t200\t300\t4096";

TEST(VozoStatLine, ParsesEveryForm) {
  // The doubled backslashes put a literal backslash into the line. Unescaped, a\tb keeps it as two
  // characters; escaped, it becomes a real tab, and \141 becomes the letter a.
  const LineCase cases[] = {
      {"long plain", kLongNums + "\ta\\tb\tx", vozo_stat_form::long_form, false, 19, "a\\tb", "x", 4096, 2},
      {"long escaped", kLongNums + "\ta\\tb\tl\\\\k", vozo_stat_form::long_form, true, 19, "a\tb", "l\\k", 4096, 2},
      {"long without names", kLongNums, vozo_stat_form::long_form, true, 17, "", "", 4096, 2},
      {"short plain", kShortNums + "\tname\t", vozo_stat_form::short_form, false, 10, "name", "", 4096, 0},
      {"short escaped", kShortNums + "\tn\\141me\t", vozo_stat_form::short_form, true, 10, "name", "", 4096, 0},
      {"too few fields", "1\t420\t0", vozo_stat_form::long_form, false, 3, "", "", 0, 0},
      // The attribute list comes only with the stat by path, and only when sent.
      {"long with a list", kLongNums + "\tn\tl\ta\\tX\\t3\\n", vozo_stat_form::long_xattr, true, 20, "n", "l", 4096, 2,
       "a\tX\t3\n"},
      {"long with an empty list", kLongNums + "\tn\tl\t", vozo_stat_form::long_xattr, true, 20, "n", "l", 4096, 2},
      {"long without a list", kLongNums + "\tn\tl", vozo_stat_form::long_xattr, true, 19, "n", "l", 4096, 2},
      {"list not taken in a listing", kLongNums + "\tn\tl\ta\\tX\\t3\\n", vozo_stat_form::long_form, true, 19, "n",
       "l", 4096, 2},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.label);
    os_dirent d;
    EXPECT_EQ(vozo_stat_line_parse(c.line, c.form, c.escaped, &d), c.fields);
    // A line that stops early is judged by its count alone.
    if (c.fields < 8) continue;
    EXPECT_EQ(d.type, 1);
    EXPECT_EQ(d.mode, 420u);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.mtime.sec, 200);
    EXPECT_EQ(d.mtime.nsec, c.mtime_ns);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.link, c.link);
    EXPECT_EQ(d.xattr, c.xattr);
  }
}

TEST(VozoStatLine, CutsLongNamesAndLinks) {
  // Both texts exceed their limits and are cut, not refused: the count is still 10.
  const std::string line = kShortNums + "\t" + std::string(600, 'n') + "\t" + std::string(5000, 'l');
  os_dirent d;
  ASSERT_EQ(vozo_stat_line_parse(line, vozo_stat_form::short_form, false, &d), 10);
  EXPECT_EQ(d.name.size(), OS_NAME_MAX);
  EXPECT_EQ(d.link.size(), OS_PATH_MAX);
}

}  // namespace
