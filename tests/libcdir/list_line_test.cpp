// Lines of the list mode and the statfs report text.
#include <gtest/gtest.h>

#include <string>

#include "libcdir/cdir_list.h"

namespace {

// Checks how one enumerated record becomes a line of list output, and how the statfs report is
// rendered. The helper builds a record whose name carries its NUL separators as escaped text, a
// backslash and a zero digit, which cdir_list_line has to decode. Every list case checks the
// return code and the text together, because 0 with empty text (an acl) and -1 (not listable) are
// different results.
mstat_item item(const std::string& name, const std::string& link = "", uint32_t type = 2) {
  mstat_item it;
  it.name = name;
  it.link = link;
  it.type = type;
  return it;
}

TEST(ListLine, FormatsEveryKindOfEntry) {
  // After the path, a kind letter and a second name may follow: "f\0X\0user.tag" gives
  // "f:user.tag", while for S the leading colon and a trailing ":$DATA" are dropped, so ":s:$DATA"
  // gives "f:s".
  struct Case {
    const char* what;
    mstat_item it;
    const char* line;
  } cases[] = {
      {"plain file", item("a.txt\\0\\0"), "/data/sub/a.txt\n"},
      {"escaped tab in name", item("a\\tb\\0\\0"), "/data/sub/a\tb\n"},
      {"symbolic link", item("l\\0\\0", "../t", 0x102), "/data/sub/l -> ../t [link]\n"},
      {"link to parent", item("loop\\0\\0", "..", 0x102), "/data/sub/loop -> .. [link]\n"},
      {"escaped link text", item("l\\0\\0", "x\\ty", 0x102), "/data/sub/l -> x\ty [link]\n"},
      {"junction", item("j\\0\\0", "C:\\\\t", 0x302), "/data/sub/j -> C:\\t [junction]\n"},
      {"extended attribute", item("f\\0X\\0user.tag\\0\\0"), "/data/sub/f:user.tag\n"},
      {"named stream", item("f\\0S\\0:s:$DATA\\0\\0"), "/data/sub/f:s\n"},
      {"named stream without suffix", item("f\\0S\\0:s\\0\\0"), "/data/sub/f:s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    ASSERT_EQ(cdir_list_line("/data/sub", c.it, &out), 0);
    EXPECT_EQ(out, c.line);
  }
}

TEST(ListLine, RootDirectoryJoinsWithoutDoubleSlash) {
  std::string out;
  ASSERT_EQ(cdir_list_line("/", item("usr\\0\\0"), &out), 0);
  EXPECT_EQ(out, "/usr\n");
}

TEST(ListLine, AclIsNotListed) {
  // The old text proves that the output is cleared even when nothing is listed.
  std::string out = "stale";
  EXPECT_EQ(cdir_list_line("/d", item("f\\0A\\0acl\\0\\0"), &out), 0);
  EXPECT_EQ(out, "");
}

TEST(ListLine, InvalidNamesAndKindsAreSkipped) {
  // An unknown kind letter, a kind without its second name, and a wholly empty name.
  for (const char* name : {"f\\0Q\\0x\\0\\0", "f\\0X\\0\\0", ""}) {
    SCOPED_TRACE(name);
    std::string out;
    EXPECT_EQ(cdir_list_line("/d", item(name), &out), -1);
    EXPECT_EQ(out, "");
  }
}

TEST(ListLine, PathThatWouldNotFitIsSkipped) {
  // 1 + 4090 bytes, then a slash and "abc", make a path of 4095; the newline brings the line to
  // 4096.
  const std::string dir = "/" + std::string(4090, 'd');
  std::string out;
  EXPECT_EQ(cdir_list_line(dir, item("abc\\0\\0"), &out), 0);  // 4095 bytes: fits
  EXPECT_EQ(out.size(), 4096u);
  EXPECT_EQ(cdir_list_line(dir, item("abcd\\0\\0"), &out), -1);  // 4096 bytes + NUL
  EXPECT_EQ(out, "");
}

TEST(StatfsReport, FlagNamesInTableOrder) {
  EXPECT_EQ(cdir_fs_flags_text(0), "");
  EXPECT_EQ(cdir_fs_flags_text(0x1), "readonly");
  // xattr (0x20) is named after hard_links (0x80); unknown bits are ignored.
  EXPECT_EQ(cdir_fs_flags_text(0x1 | 0x20 | 0x80 | 0x100), "readonly,hard_links,xattr");
  // Eight low bits plus 0x8000 give nine names.
  EXPECT_EQ(cdir_fs_flags_text(0x80ff),
            "readonly,unicode,case_name,case_search,streams,acls,hard_links,xattr,windows");
}

TEST(StatfsReport, PrintsEveryLineWithSizeTexts) {
  os_statfs_rec fs;
  fs.fs_type = "ext4";
  fs.name_max = 255;
  fs.flags = 0xa0;
  fs.avail_bytes = 1536;
  fs.free_bytes = 1000;
  // The LL suffix matters: 3 << 30 does not fit a 32-bit int.
  fs.total_bytes = 3LL << 30;
  EXPECT_EQ(cdir_statfs_text(fs, "vol"),
            "fs=[ext4]\n"
            "vol_name=[vol]\n"
            "name_len=255\n"
            "flags=0xa0 (hard_links,xattr)\n"
            "avail_bytes=1536(1.5K)\n"
            "free_bytes=1000 (1000)\n"
            "total_bytes=3221225472 (3.0G)\n");
}

}  // namespace
