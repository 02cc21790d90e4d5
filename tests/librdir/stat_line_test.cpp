// The stat line writer: exact bytes, the prefix and the attribute rule, and
// round trips through the parser on real directory trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "libpal/os/listdir.h"
#include "librdir/stat_line.h"
#include "librdir/stat_parse.h"
#include "stat_test_util.h"

namespace {

// The size and uid digits double as search anchors: the refusal test below splices its lines at
// "123456789012" and at "1000" between two tabs, so a change to either value here must be carried
// over there. The name holds a tab, a backslash and a line feed, and an unescaped one of the first
// or last would split the field or the line.
os_dirent sample_file() {
  os_dirent e;
  e.name = "a\tb\\c\nd";
  e.link = "";
  e.type = OS_TYPE_FILE | OS_TYPE_F_SPARSE;
  e.mode = 0100644;
  e.uid = 1000;
  e.gid = 100;
  e.size = 123456789012;
  e.ctime.sec = 0x5f000001;
  e.mtime.sec = 0x5f000002;
  e.atime.sec = 0x5f000003;
  e.nlink = 2;
  e.ino = 0xabcdef;
  e.dev = 0x801;
  return e;
}

TEST(StatLine, ExactBytesOfAFileLine) {
  std::string out = "old contents";
  int n = stat_2_str(sample_file(), 0, &out);
  // Sixteen fields are separated by tabs and the last one is empty here, hence the tab right
  // before the line feed. Type, mode, times, inode and device are hexadecimal, while size, uid and
  // gid are decimal: mode 0100644 (octal) becomes 81a4, but uid 1000 stays 1000.
  EXPECT_EQ(out,
            "a\\tb\\\\c\\nd\t\t402\t81a4\t80\t123456789012\t5f000001\t5f000002\t5f000003\t1000\t100\t2\t0\tabcdef\t801\t\n");
  // The return value counts the whole line with its line feed. The text that was in `out` is
  // replaced, so it adds nothing to the count.
  EXPECT_EQ(n, static_cast<int>(out.size()));
}

TEST(StatLine, PrefixLinkAndExtendedData) {
  os_dirent d;
  d.name = "dir";
  d.type = OS_TYPE_DIR | OS_TYPE_F_LINK;  // crossed mount point
  d.link = ".";
  d.mode = 040755;
  // The block has tabs and line feeds of its own. They must reach the line escaped, or the tabs
  // would raise the field count and the line feed would end the line early.
  d.xattr = "user.x\tS\t10\n";
  std::string out;
  stat_2_str(d, 1, &out);
  EXPECT_EQ(out, "D dir\t.\t101\t41ed\t80\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\tuser.x\\tS\\t10\\n\n");

  os_dirent l;
  l.name = "ln";
  l.type = OS_TYPE_FILE | OS_TYPE_F_LINK;
  l.link = "tar\tget";
  l.size = -1;
  stat_2_str(l, 1, &out);
  EXPECT_EQ(out, "F ln\ttar\\tget\t102\t0\t80\t-1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t\n");
  stat_2_str(l, 0, &out);
  EXPECT_EQ(out.substr(0, 3), "ln\t");

  // Appending keeps what was there.
  std::string chunk = "x";
  // The count returned is that of the bytes added, not the new length: `chunk` ends up one byte
  // longer than `n` because of its leading "x".
  int n = stat_2_str_append(l, 0, &chunk);
  EXPECT_EQ(chunk, "x" + out);
  EXPECT_EQ(n, static_cast<int>(out.size()));
}

// Without the no-mode flag the attribute is 0x80 for files and directories alike. With it, a
// directory gets 0x1ed (octal 755) and the other types get 0x1a4 (octal 644); the subdirectory
// flag changes nothing. The value is checked directly and again on the item parsed from a written
// line.
TEST(StatLine, AttributeRule) {
  struct {
    uint32_t type;
    uint32_t attrib;
  } cases[] = {
      {OS_TYPE_DIR, 0x80},
      {OS_TYPE_FILE, 0x80},
      {OS_TYPE_DIR | OS_TYPE_F_NOMODE, 0x1ed},
      {OS_TYPE_DIR | OS_TYPE_F_NOMODE | OS_TYPE_F_SUBDIR, 0x1ed},
      {OS_TYPE_FILE | OS_TYPE_F_NOMODE, 0x1a4},
      {OS_TYPE_OTHER | OS_TYPE_F_NOMODE, 0x1a4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(stat_attrib_of_type(c.type), c.attrib);
    os_dirent e;
    e.name = "n";
    e.type = static_cast<int32_t>(c.type);
    std::string out;
    stat_2_str(e, 0, &out);
    mstat_ptr ms(mstat_new());
    ASSERT_EQ(str_2_stat(out, nullptr, ms.get()), 0);
    ASSERT_EQ(ms->count, 1u);
    EXPECT_EQ(ms->items[0].attrib, c.attrib);
  }
}

TEST(StatLine, ExtendedDataRoundTripsIntoStreamItems) {
  os_dirent e;
  e.name = "f\\x";
  e.type = OS_TYPE_FILE;
  e.size = 9;
  e.xattr = "user.one\tS\t5\nacl\tA\t12\n";
  std::string line;
  stat_2_str(e, 0, &line);
  mstat_ptr ms(mstat_new());
  ASSERT_EQ(str_2_stat(line, nullptr, ms.get()), 0);
  // Two attribute records give two items, and the entry itself comes after them. A record reads
  // name, kind, size, but the composite name is ordered entry, kind, name: the record "user.one",
  // S, 5 becomes the parts "f\x", "S", "user.one" with size 5.
  ASSERT_EQ(ms->count, 3u);
  EXPECT_EQ(stat_zz_parts(ms->items[0].name), (std::vector<std::string>{"f\\x", "S", "user.one"}));
  EXPECT_EQ(ms->items[0].size, 5u);
  EXPECT_EQ(stat_zz_parts(ms->items[1].name), (std::vector<std::string>{"f\\x", "A", "acl"}));
  EXPECT_EQ(ms->items[1].size, 12u);
  EXPECT_EQ(stat_zz_parts(ms->items[2].name), std::vector<std::string>{"f\\x"});
  EXPECT_EQ(ms->items[2].size, 9u);
  EXPECT_EQ(ms->items[2].ext, e.xattr);
}

// Attribute names holding the bytes of the line's own separators and
// escapes (tab, line feed, backslash, a spelled-out escape) come back whole
// from the system's list through a stat line; each is one stream item.
TEST(StatLine, AttributeNamesWithSeparatorBytesComeBackWhole) {
  stat_tmp_dir tmp;
  const std::string f = tmp.path() + "/f";
  close(open(f.c_str(), O_CREAT | O_WRONLY, 0644));
  // The spelled-out escapes catch a layer that decodes once too often: the four characters of
  // "\x2d" would turn into "-", and "\t" into a tab. The last name ends in a backslash, which
  // could swallow the separator that follows if it were left unescaped.
  const std::vector<std::string> names{"a\tb", "tab\there", "nl\nx", "back\\slash", "\\x2d", "\\t", "end\\"};
  for (const std::string& n : names) {
    if (lsetxattr(f.c_str(), ("user." + n).c_str(), "v", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  }
  os_dirent e;
  ASSERT_EQ(os_ldirent(f.c_str(), OS_LS_XATTR, &e), 0);
  std::string line;
  stat_2_str(e, 0, &line);
  mstat_ptr ms(mstat_new());
  ASSERT_EQ(str_2_stat(line, nullptr, ms.get()), 0);
  ASSERT_EQ(ms->count, names.size() + 1);
  std::vector<std::string> got;
  // The last item is the file itself, so the loop stops one short of it. Each attribute was set
  // with the one-byte value "v", hence size 1, and its name comes back without the "user." prefix.
  for (size_t i = 0; i + 1 < ms->count; ++i) {
    const std::vector<std::string> parts = stat_zz_parts(ms->items[i].name);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "f");
    EXPECT_EQ(parts[1], "X");
    EXPECT_EQ(ms->items[i].size, 1u);
    got.push_back(parts[2]);
  }
  std::vector<std::string> want = names;
  // The system need not list attributes in the order they were set, so both sides are sorted
  // before the comparison.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// Lists `dir` (without "." and "..") into dirents keyed by name.
std::map<std::string, os_dirent> list_dir(const std::string& dir) {
  std::map<std::string, os_dirent> out;
  os_dir_ptr d = os_opendir(dir.c_str(), nullptr, 0);
  // An ASSERT macro returns without a value and so cannot be used in a function that returns a
  // map. A failed open is recorded as a test failure here, and the caller gets an empty map.
  EXPECT_TRUE(d != nullptr);
  if (!d) return out;
  while (os_dirent* e = os_readdir(d.get())) {
    if (e->name == "." || e->name == "..") continue;
    out[e->name] = *e;
  }
  return out;
}

// The item keeps its link text escaped, so it is decoded before the comparison. Zero flags hold
// because the caller parses without hard-link detection; with it, "hard" and "plain.txt" would
// both carry a flag.
void expect_same(const mstat_item& it, const os_dirent& e) {
  EXPECT_EQ(str_unescape(it.link), e.link);
  EXPECT_EQ(it.type, static_cast<uint32_t>(e.type));
  EXPECT_EQ(it.mode, e.mode);
  EXPECT_EQ(it.uid, e.uid);
  EXPECT_EQ(it.gid, e.gid);
  EXPECT_EQ(it.size, static_cast<uint64_t>(e.size));
  EXPECT_EQ(it.ctime, e.ctime.sec);
  EXPECT_EQ(it.mtime, e.mtime.sec);
  EXPECT_EQ(it.atime, e.atime.sec);
  EXPECT_EQ(it.flags, 0);
}

class StatRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten files are made from this list, and a directory, a symlink, a hard link and a fifo
    // follow, which gives the 14 entries the round-trip test expects. Adding a name here means
    // raising that number. Each file holds its own name as content, so sizes differ with name
    // length.
    const char* names[] = {"plain.txt", "tab\there", "back\\slash", "line\nbreak", "cr\rx", "\\0zero",
                           "trail\\", "sp ace", "\x01\x7f\xff", "\\t-literal"};
    for (const char* n : names) {
      int fd = open(tmp.sub(n).c_str(), O_CREAT | O_WRONLY, 0640);
      ASSERT_GE(fd, 0) << n;
      ASSERT_EQ(write(fd, n, strlen(n)), static_cast<ssize_t>(strlen(n)));
      close(fd);
    }
    ASSERT_EQ(mkdir(tmp.sub("sub\tdir").c_str(), 0750), 0);
    ASSERT_EQ(symlink("target\twith\\odd\nchars", tmp.sub("link\\1").c_str()), 0);
    ASSERT_EQ(link(tmp.sub("plain.txt").c_str(), tmp.sub("hard").c_str()), 0);
    ASSERT_EQ(mkfifo(tmp.sub("fifo").c_str(), 0600), 0);
    // The first element is the access time and the second the modification time. The values 1 and
    // 0x7fffffff lie far apart, so swapped time fields would show up.
    struct timespec ts[2] = {{1, 0}, {0x7fffffff, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tmp.sub("sp ace").c_str(), ts, 0), 0);
  }
  stat_tmp_dir tmp;
};

TEST_F(StatRoundTrip, EveryEntryComesBackWithAndWithoutPrefix) {
  std::map<std::string, os_dirent> ents = list_dir(tmp.path());
  ASSERT_EQ(ents.size(), 14u);
  for (int prefix = 0; prefix <= 1; ++prefix) {
    SCOPED_TRACE(prefix);
    std::string text, line;
    for (const auto& [name, e] : ents) {
      stat_2_str(e, prefix, &line);
      ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
      ASSERT_EQ(line.back(), '\n');
      if (prefix) {
        EXPECT_EQ(line.substr(0, 2), (e.type & OS_TYPE_MASK) == OS_TYPE_DIR ? "D " : "F ");
        // The parser is given lines without the two-byte prefix, so it is cut off once checked.
        // Everything that is not a directory, the fifo and the symlink included, is marked "F".
        line.erase(0, 2);
      }
      text += line;
    }
    mstat_ptr ms(mstat_new());
    ASSERT_EQ(str_2_stat(text, nullptr, ms.get()), 0);
    ASSERT_EQ(ms->count, ents.size());
    for (size_t i = 0; i < ms->count; ++i) {
      const mstat_item& it = ms->items[i];
      std::vector<std::string> parts = stat_zz_parts(it.name);
      ASSERT_EQ(parts.size(), 1u) << it.name.view();
      auto found = ents.find(parts[0]);
      ASSERT_NE(found, ents.end()) << it.name;
      SCOPED_TRACE(parts[0]);
      expect_same(it, found->second);
    }
  }
}

TEST_F(StatRoundTrip, HardLinksInTheTreeBecomeLinksToTheFirstPath) {
  std::map<std::string, os_dirent> ents = list_dir(tmp.path());
  std::string text, line;
  // The comma expression writes the entry into `line` first and then yields `line` for the append.
  for (const auto& [name, e] : ents) text += (stat_2_str(e, 0, &line), line);
  stat_hlink_table table;
  str_2_stat_opt opts;
  opts.detect_hardlinks = 1;
  opts.hlinks = &table;
  opts.base_dir = "/dst";
  mstat_ptr ms(mstat_new());
  ASSERT_EQ(str_2_stat(text, &opts, ms.get()), 0);
  ASSERT_EQ(ms->links, 1u);
  // "hard" sorts before "plain.txt", so it is the first path seen.
  for (const mstat_item& it : ms->items) {
    if (stat_zz_parts(it.name)[0] == "plain.txt") {
      EXPECT_EQ(it.flags, MSTAT_F_HARDLINK);
      EXPECT_EQ(it.size, 0u);
      EXPECT_EQ(it.link, "/dst/hard\\0\\0");
    } else if (stat_zz_parts(it.name)[0] == "hard") {
      EXPECT_EQ(it.flags, MSTAT_F_LINKED);  // the first of two names
    } else {
      EXPECT_EQ(it.flags, 0) << it.name;
    }
  }
}

TEST(StatLineParse, FieldsOfAWrittenLineComeBack) {
  os_dirent e = sample_file();
  e.size = -1;  // written signed, read modulo 2^64
  e.xattr = "s\tS\t10\n";
  std::string line;
  stat_2_str(e, 0, &line);
  // The single-line parser takes the line without its line feed, unlike str_2_stat. The "\n"
  // escape closing the extended data is ordinary text and stays.
  line.pop_back();
  stat_line_fields f;
  ASSERT_EQ(stat_line_parse(line, &f), STAT_LINE_FIELDS);
  EXPECT_EQ(f.name, "a\\tb\\\\c\\nd");
  EXPECT_EQ(f.type, static_cast<uint32_t>(e.type));
  EXPECT_EQ(f.mode, 0100644u);
  EXPECT_EQ(f.size, UINT64_MAX);
  EXPECT_EQ(f.mtime, 0x5f000002u);
  EXPECT_EQ(f.uid, 1000u);
  EXPECT_EQ(f.nlink, 2u);
  EXPECT_EQ(f.ino, 0xabcdefu);
  EXPECT_EQ(str_unescape(f.ext), "s\tS\t10\n");
}

TEST(StatLineParse, WrongFieldCountsAndBadNumbersAreRefused) {
  std::string good;
  stat_2_str(sample_file(), 0, &good);
  good.pop_back();
  // `found` is the number of tab-separated fields, reported even when a number is refused: 16
  // means the count was right and a value was bad. Cutting at the last tab leaves 15, and an empty
  // line counts as one field. 4294967296 is 2^32, one past the largest 32-bit uid.
  struct Case {
    const char* what;
    std::string line;
    int found;
  } cases[] = {
      {"one field missing", good.substr(0, good.rfind('\t')), 15},
      {"one field too many", good + "\tx", 17},
      {"empty line", "", 1},
      {"hex field not hex", "n\t\tzz" + good.substr(good.find('\t', good.find('\t', good.find('\t') + 1) + 1)), 16},
      {"decimal size in hex", good.substr(0, good.find("123456789012")) + "1e" + good.substr(good.find("123456789012") + 12), 16},
      {"empty number", good.substr(0, good.find("123456789012")) + good.substr(good.find("123456789012") + 12), 16},
      {"32-bit field past 32 bits", good.substr(0, good.find("\t1000\t") + 1) + "4294967296" + good.substr(good.find("\t1000\t") + 5), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stat_line_fields f;
    // No case expects -1, so a parser that leaves the output untouched fails the check.
    int found = -1;
    EXPECT_EQ(stat_line_parse(c.line, &f, &found), -1) << c.line;
    EXPECT_EQ(found, c.found);
  }
}

}  // namespace
