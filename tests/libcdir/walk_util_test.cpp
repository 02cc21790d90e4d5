// Ordering and lookup of stat lists, relative paths, and the parsing of the
// recursive enumeration stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libcdir/cdir_walk_rdir2.h"
#include "libcdir/cdir_walk_util.h"
#include "librdir/stat_line.h"

namespace {

mstat_ptr list_of(const std::vector<std::string>& names) {
  mstat_ptr ms(mstat_new());
  for (const std::string& n : names) {
    mstat_item it;
    it.name = n;
    mstat_cp_alloc(ms.get(), it);
  }
  return ms;
}

std::vector<std::string> names_of(mstat* ms) {
  std::vector<std::string> out;
  for (size_t i = 0; i < ms->count; ++i) out.push_back(ms->items[i].name);
  return out;
}

TEST(WalkSort, OrdersByPlainBytesOfTheNamesWithStreamsAfterTheirEntry) {
  mstat_ptr ms = list_of({"b\\0\\0", "d\\0S\\0s\\0\\0", "a.txt\\0\\0", "\\303\\251\\0\\0",
                          "a\\tb\\0\\0", "d\\0\\0", "a\\0\\0", "Z\\0\\0"});
  cdir_mstat_sort(ms.get());
  // "a" < "a<TAB>b" < "a.txt": the name's end sorts first, then bytes as
  // unsigned ("é" after every ASCII letter); an entry precedes its streams.
  EXPECT_EQ(names_of(ms.get()),
            (std::vector<std::string>{"Z\\0\\0", "a\\0\\0", "a\\tb\\0\\0", "a.txt\\0\\0", "b\\0\\0",
                                      "d\\0\\0", "d\\0S\\0s\\0\\0", "\\303\\251\\0\\0"}));
  for (size_t i = 0; i < ms->count; ++i) {
    const std::string key = cdir_name_key(ms->items[i].name);
    const mstat_item* found = cdir_mstat_find(ms.get(), key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(found->name, ms->items[i].name);
  }
  EXPECT_EQ(cdir_mstat_find(ms.get(), std::string("c\0\0", 3)), nullptr);
  EXPECT_EQ(cdir_mstat_find(ms.get(), std::string("a", 1)), nullptr);
  EXPECT_EQ(cdir_mstat_find(nullptr, "a"), nullptr);
}

TEST(WalkSort, LargeListStaysComplete) {
  std::vector<std::string> names;
  for (int i = 999; i >= 0; --i) names.push_back("n" + std::to_string(i) + "\\0\\0");
  mstat_ptr ms = list_of(names);
  cdir_mstat_sort(ms.get());
  ASSERT_EQ(ms->count, 1000u);
  for (size_t i = 1; i < ms->count; ++i) {
    EXPECT_LT(cdir_name_key(ms->items[i - 1].name), cdir_name_key(ms->items[i].name));
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "n" + std::to_string(i) + std::string("\0\0", 2);
    EXPECT_NE(cdir_mstat_find(ms.get(), key), nullptr) << i;
  }
}

TEST(WalkRelPath, PathBelowTheRoot) {
  struct Case {
    const char* root;
    const char* dir;
    const char* rel;
  } cases[] = {
      {"/usr", "/usr", ""},           {"/usr", "/usr/share/doc", "share/doc"},
      {"/", "/usr", "usr"},           {"/usr/", "/usr/a", "a"},
      {"/usr", "/usrx", "usrx"},      {"C:\\data", "C:\\data\\x\\y", "x/y"},
      {"", "/a/b", "a/b"},            {"", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.dir);
    EXPECT_EQ(cdir_rel_path(c.root, c.dir), c.rel);
  }
}

std::string stat_line(const char* name, int32_t type, int64_t size) {
  os_dirent ent;
  ent.name = name;
  ent.type = type;
  ent.mode = type == 1 ? 040755 : 0100644;
  ent.size = size;
  std::string line;
  stat_2_str(ent, 0, &line);
  line.pop_back();  // the record supplies its own line ends
  return line;
}

TEST(Rdir2Record, DirectoryWithEntries) {
  const std::string rec = "O /a/b\nD " + stat_line("sub", 1, 0) + "\nF " +
                          stat_line("f1", 2, 10) + "\nF " + stat_line("f2", 2, 20) + "\nE 0";
  std::string path;
  rdir2_dir dir;
  int64_t skipped = -1;
  ASSERT_EQ(cdir_rdir2_parse_record(rec, nullptr, &path, &dir, &skipped), RDIR2_REC_DIR);
  EXPECT_EQ(path, "a/b");
  EXPECT_EQ(dir.err, 0);
  ASSERT_EQ(dir.dirs->count, 1u);
  EXPECT_EQ(dir.dirs->items[0].name, "sub\\0\\0");
  ASSERT_EQ(dir.files->count, 2u);
  EXPECT_EQ(dir.files->items[1].size, 20u);
}

TEST(Rdir2Record, RootAndUnopenableDirectoryAndSkipCount) {
  std::string path = "x";
  rdir2_dir dir;
  int64_t skipped = -1;
  ASSERT_EQ(cdir_rdir2_parse_record("O /\nE 0", nullptr, &path, &dir, &skipped), RDIR2_REC_DIR);
  EXPECT_EQ(path, "");
  ASSERT_EQ(cdir_rdir2_parse_record("O /locked\nR -100", nullptr, &path, &dir, &skipped),
            RDIR2_REC_DIR);
  EXPECT_EQ(path, "locked");
  EXPECT_EQ(dir.err, -100);
  EXPECT_EQ(dir.files->count + dir.dirs->count, 0u);
  ASSERT_EQ(cdir_rdir2_parse_record("X 7", nullptr, &path, &dir, &skipped), RDIR2_REC_SKIPPED);
  EXPECT_EQ(skipped, 7);
}

TEST(Rdir2Record, MalformedRecordsAreRefused) {
  const std::string good = stat_line("f", 2, 1);
  const std::vector<std::string> bad = {
      "Q 1",           "E",
      "O /x\nE 0\nO /y", "O /x\nE 0\nR 3",
      "D /x\nE 0",      "O /x\nZ 1\nE 0",
      "O /x\nF bad\tline\nE 0", "O /x\nFF " + good + "\nE 0"};
  for (const std::string& rec : bad) {
    SCOPED_TRACE(rec);
    std::string path;
    rdir2_dir dir;
    int64_t skipped = 0;
    EXPECT_EQ(cdir_rdir2_parse_record(rec, nullptr, &path, &dir, &skipped), RDIR2_REC_BAD);
  }
}

TEST(Rdir2Splitter, RecordsSpanningReadsAndTheEnd) {
  rdir2_splitter s;
  std::vector<std::string> recs;
  auto take = [&recs](std::string_view r) { recs.emplace_back(r); };
  EXPECT_FALSE(s.feed("O /\nF a", take));
  EXPECT_TRUE(recs.empty());
  EXPECT_FALSE(s.feed("bc\nE 0\rO /d\nR -5\rX ", take));
  EXPECT_EQ(recs, (std::vector<std::string>{"O /\nF abc\nE 0", "O /d\nR -5"}));
  EXPECT_TRUE(s.feed("0\r\r", take));
  EXPECT_EQ(recs.back(), "X 0");
  EXPECT_EQ(recs.size(), 3u);
  EXPECT_TRUE(s.feed("O /late\nE 0\r", take));  // nothing after the end counts
  EXPECT_EQ(recs.size(), 3u);
}

TEST(Rdir2Splitter, LoneCarriageReturnEndsTheStream) {
  rdir2_splitter s;
  int n = 0;
  EXPECT_TRUE(s.feed("\r", [&n](std::string_view) { ++n; }));
  EXPECT_EQ(n, 0);
}

}  // namespace
