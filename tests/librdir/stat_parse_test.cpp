// Parsing stat lines into an mstat: field counts, Windows drops, hard-link
// detection, extended-data expansion, hostile names, and the list itself.
#include <thread>

#include "librdir/stat_line.h"
#include "librdir/stat_parse.h"
#include "stat_test_util.h"

namespace {

// One stat line with the given name (as carried), type, identity and ext.
std::string line_of(const std::string& esc_name, uint32_t type, uint64_t nlink = 1, uint64_t ino = 7,
                    uint64_t dev = 3, uint64_t ino2 = 0, const std::string& esc_ext = "",
                    uint64_t size = 100, uint32_t mode = 0100644) {
  // The buffer holds just the numeric fields; name and extended data are joined as strings, so
  // their length is not bound by it. Both go in exactly as passed, which lets tests use odd
  // escapes. In the text `ino2` comes before `ino` and `dev`, although it is the last of the four
  // identity parameters.
  char buf[512];
  snprintf(buf, sizeof buf, "\t\t%x\t%x\t80\t%llu\t1\t2\t3\t10\t20\t%llu\t%llx\t%llx\t%llx\t", type, mode,
           static_cast<unsigned long long>(size), static_cast<unsigned long long>(nlink),
           static_cast<unsigned long long>(ino2), static_cast<unsigned long long>(ino),
           static_cast<unsigned long long>(dev));
  return esc_name + buf + esc_ext + "\n";
}

TEST(StatParse, FifteenFieldsEndTheParseAndKeepEarlierItems) {
  std::string good = line_of("a", OS_TYPE_FILE) + line_of("b", OS_TYPE_FILE);
  std::string bad = "c\t\t2\t81a4\t80\t1\t1\t2\t3\t10\t20\t1\t0\t7\t3\n";  // no ext field
  log_capture log;
  mstat_ptr ms(mstat_new());
  // A wrong field count ends the whole parse: "d" is not reached even though its line is well
  // formed. The items stored before the bad line stay in the list, so a result of -1 does not mean
  // an empty list.
  EXPECT_EQ(str_2_stat(good + bad + line_of("d", OS_TYPE_FILE), nullptr, ms.get()), -1);
  EXPECT_TRUE(log.has("ret=15 error: ret!=16"));
  ASSERT_EQ(ms->count, 2u);
  EXPECT_EQ(ms->items[0].name, "a\\0\\0");
  EXPECT_EQ(ms->items[1].name, "b\\0\\0");
}

TEST(StatParse, LastLineWithoutNewlineAndFieldValues) {
  std::string text = line_of("x", OS_TYPE_FILE, 4, 0x99, 0x42, 5, "", 77);
  text.pop_back();
  mstat_ptr ms(mstat_new());
  ASSERT_EQ(str_2_stat(text, nullptr, ms.get()), 0);
  ASSERT_EQ(ms->count, 1u);
  const mstat_item& it = ms->items[0];
  EXPECT_EQ(it.size, 77u);
  EXPECT_EQ(it.ctime, 1);
  EXPECT_EQ(it.mtime, 2);
  EXPECT_EQ(it.atime, 3);
  EXPECT_EQ(it.uid, 10u);
  EXPECT_EQ(it.gid, 20u);
  // Empty text is not treated as a line with one empty field; it succeeds and adds nothing. The
  // item from the previous call remains, because parsing does not clear the list it is given.
  EXPECT_EQ(str_2_stat("", nullptr, ms.get()), 0);
  EXPECT_EQ(ms->count, 1u);
}

TEST(StatParse, WindowsTargetDropsAndCounts) {
  // Two backslashes in the line stand for one in the name. The first and third lines are counted
  // as files and the second as a directory, so the Windows run reports 2 and 1. Dropped entries do
  // not make the parse fail.
  std::string text = line_of("back\\\\slash", OS_TYPE_FILE) + line_of("d\\\\ir", OS_TYPE_DIR) +
                     line_of("fifo", OS_TYPE_OTHER, 1, 7, 3, 0, "", 0, 010600) + line_of("ok", OS_TYPE_FILE);
  {
    log_capture log;
    str_2_stat_opt opts;
    opts.windows_target = 1;
    mstat_ptr ms(mstat_new());
    ASSERT_EQ(str_2_stat(text, &opts, ms.get()), 0);
    ASSERT_EQ(ms->count, 1u);
    EXPECT_EQ(ms->items[0].name, "ok\\0\\0");
    EXPECT_EQ(opts.drop_files, 2u);
    EXPECT_EQ(opts.drop_dirs, 1u);
    EXPECT_TRUE(log.has("[back\\\\slash] Containing '\\' is not supported"));
    EXPECT_TRUE(log.has("[fifo] mode=010600 dev-type are not supported on Windows."));
  }
  // The same lines for a POSIX target are all kept.
  str_2_stat_opt opts;
  mstat_ptr ms(mstat_new());
  ASSERT_EQ(str_2_stat(text, &opts, ms.get()), 0);
  EXPECT_EQ(ms->count, 4u);
  EXPECT_EQ(ms->items[0].name, "back\\\\slash\\0\\0");
  EXPECT_EQ(stat_zz_parts(ms->items[0].name), std::vector<std::string>{"back\\slash"});
  EXPECT_EQ(opts.drop_files + opts.drop_dirs, 0u);
}

TEST(StatParse, HardLinksAcrossDirectoriesWithOneTable) {
  stat_hlink_table table;
  str_2_stat_opt opts;
  opts.detect_hardlinks = 1;
  opts.hlinks = &table;

  opts.base_dir = "dst/one";
  mstat_ptr first(mstat_new());
  // One table serves both calls, and `base_dir` is changed in between so that each path is
  // recorded under its own directory. "f" is the first path of its file, so it enters the table
  // but does not count as a link.
  ASSERT_EQ(str_2_stat(line_of("f", OS_TYPE_FILE, 2, 0x1234, 9, 0) + line_of("zero", OS_TYPE_FILE, 0, 0x55, 9),
                       &opts, first.get()),
            0);
  EXPECT_EQ(first->links, 0u);
  EXPECT_EQ(table.size, 1u);  // the nlink 0 file was not entered

  opts.base_dir = "dst/two";
  mstat_ptr second(mstat_new());
  // A hard link needs a known device, inode and ino2, a link count above one, and a plain file.
  // "g" meets this, its sparse flag making no difference. Each other line breaks one condition:
  // link count 0, a different ino2, a symlink, a directory.
  ASSERT_EQ(str_2_stat(line_of("g", OS_TYPE_FILE | OS_TYPE_F_SPARSE, 2, 0x1234, 9, 0) +
                           line_of("zero2", OS_TYPE_FILE, 0, 0x55, 9) +
                           line_of("other-ino2", OS_TYPE_FILE, 2, 0x1234, 9, 1) +
                           line_of("sym", OS_TYPE_FILE | OS_TYPE_F_LINK, 2, 0x1234, 9, 0) +
                           line_of("dir", OS_TYPE_DIR, 2, 0x1234, 9, 0),
                       &opts, second.get()),
            0);
  ASSERT_EQ(second->count, 5u);
  EXPECT_EQ(second->links, 1u);
  const mstat_item& g = second->items[0];
  EXPECT_EQ(g.flags, MSTAT_F_HARDLINK);
  EXPECT_EQ(g.size, 0u);
  EXPECT_EQ(g.link, "dst/one/f\\0\\0");
  for (size_t i = 1; i < 5; ++i) {
    SCOPED_TRACE(second->items[i].name);
    // other-ino2 is the first path of a file with two names.
    EXPECT_EQ(second->items[i].flags, i == 2 ? MSTAT_F_LINKED : 0);
    EXPECT_EQ(second->items[i].size, 100u);
  }
  EXPECT_EQ(table.size, 2u);  // f and other-ino2

  // Split: the link leaves the list and comes back as name -> link.
  std::map<std::string, std::string> links = mstat_split_hardlinks(second.get());
  ASSERT_EQ(links.size(), 1u);
  // Both the key and the value keep the escaped form with its closing "\0\0", so a lookup with the
  // plain name "g" would find nothing.
  EXPECT_EQ(links["g\\0\\0"], "dst/one/f\\0\\0");
  // The count and the link counter both shrink with the split, and the remaining items keep their
  // order.
  EXPECT_EQ(second->count, 4u);
  EXPECT_EQ(second->links, 0u);
  EXPECT_EQ(second->items[0].name, "zero2\\0\\0");
  EXPECT_EQ(second->items[3].name, "dir\\0\\0");
}

TEST(StatParse, HardLinkPathOfAnEscapedNameAndBase) {
  stat_hlink_table table;
  str_2_stat_opt opts;
  opts.detect_hardlinks = 1;
  opts.hlinks = &table;
  // The base is given plain, while the name in the line is escaped. The link has to hold both in
  // escaped form, or the backslash in the base could be read as the start of an escape when the
  // link is decoded.
  opts.base_dir = "dst/a\\b";
  mstat_ptr ms(mstat_new());
  ASSERT_EQ(str_2_stat(line_of("t\\tab", OS_TYPE_FILE, 2) + line_of("again", OS_TYPE_FILE, 2), &opts, ms.get()), 0);
  ASSERT_EQ(ms->count, 2u);
  EXPECT_EQ(stat_zz_parts(ms->items[1].link), std::vector<std::string>{"dst/a\\b/t\tab"});
}

TEST(StatParse, BucketOfAKey) {
  // The arguments run device, inode, ino2. Worked through: 0x12345 ^ 0x10 is 0x12355, ^ 0x10000
  // leaves 0x2355, which is 9045, and 9045 % 311 is bucket 26.
  EXPECT_EQ(stat_hlink_bucket(0x10, 0x12345, 1), ((0x12345u ^ 0x10u ^ 0x10000u) % 311));
  // Only the low 32 bits of each word count, and ino2 << 16 wraps.
  EXPECT_EQ(stat_hlink_bucket(0x100000010ull, 0x700012345ull, 0x30001ull),
            ((0x12345u ^ 0x10u ^ (0x30001u << 16)) % 311));
  // Keys of one bucket stay apart.
  stat_hlink_table t;
  uint64_t ino_b = 5 + 311;  // same bucket as ino 5 with dev 0, ino2 0
  ASSERT_EQ(stat_hlink_bucket(0, 5, 0), stat_hlink_bucket(0, ino_b, 0));
  stat_hlink_add(&t, 0, 5, 0, "five");
  // Sharing a bucket is not a match: 316 % 311 is 5, yet the lookup for inode 316 finds nothing
  // until that key has been added itself.
  EXPECT_EQ(stat_hlink_find(t, 0, ino_b, 0), nullptr);
  stat_hlink_add(&t, 0, ino_b, 0, "other");
  ASSERT_NE(stat_hlink_find(t, 0, 5, 0), nullptr);
  EXPECT_EQ(stat_hlink_find(t, 0, 5, 0)->path, "five");
  EXPECT_EQ(stat_hlink_find(t, 0, ino_b, 0)->path, "other");
  stat_hlink_clear(&t);
  EXPECT_EQ(stat_hlink_find(t, 0, 5, 0), nullptr);
  EXPECT_EQ(t.size, 0u);
}

TEST(StatParse, ExtendedDataBecomesStreamItemsFirst) {
  mstat_ptr ms(mstat_new());
  ASSERT_EQ(str_2_stat(line_of("d", OS_TYPE_DIR, 1, 7, 3, 0, "x\\tS\\t10\\nacl\\tA\\t4\\n", 0, 040755), nullptr,
                       ms.get()),
            0);
  ASSERT_EQ(ms->count, 3u);
  EXPECT_EQ(ms->items[0].name, "d\\0S\\0x\\0\\0");
  EXPECT_EQ(stat_zz_parts(ms->items[0].name), (std::vector<std::string>{"d", "S", "x"}));
  // A stream item is typed as a file even when its owner is a directory, and its size comes from
  // the record, not from the line's size field.
  EXPECT_EQ(ms->items[0].type, static_cast<uint32_t>(OS_TYPE_FILE));
  EXPECT_EQ(ms->items[0].size, 10u);
  EXPECT_EQ(ms->items[1].name, "d\\0A\\0acl\\0\\0");
  EXPECT_EQ(ms->items[1].size, 4u);
  EXPECT_EQ(ms->items[2].name, "d\\0\\0");
  EXPECT_EQ(ms->items[2].type, static_cast<uint32_t>(OS_TYPE_DIR));
  EXPECT_EQ(ms->items[2].ext, "x\tS\t10\nacl\tA\t4\n");
}

TEST(StatParse, StreamPartsStartingWithADigitStaySeparate) {
  // "\\0" followed by an octal digit would read as one escape: the kind
  // "1/../../x" must not join the entry name into a path out of the
  // directory.
  mstat_ptr ms(mstat_new());
  ASSERT_EQ(str_2_stat(line_of("d", OS_TYPE_FILE, 1, 7, 3, 0, "7s\\t1/../../x\\t3\\n"), nullptr, ms.get()), 0);
  ASSERT_EQ(ms->count, 2u);
  // The separator is written as "\000" before a digit, since an octal escape takes at most three
  // digits and cannot absorb the next one. With the short form, "\0" and "7s" would read as the
  // byte 7 followed by "s". Before other characters and at the end "\0" is enough.
  EXPECT_EQ(ms->items[0].name, "d\\0001/../../x\\0007s\\0\\0");
  EXPECT_EQ(stat_zz_parts(ms->items[0].name), (std::vector<std::string>{"d", "1/../../x", "7s"}));
}

TEST(StatParse, WhenExtendedDataIsNotExpanded) {
  // The record has no closing line feed and must still give an item. A count of 2 below is
  // therefore the stream plus its entry, and 1 is the entry alone.
  const std::string ext = "s\\tS\\t3";
  struct {
    uint32_t type;
    size_t items;
  } cases[] = {
      {OS_TYPE_FILE, 2},
      {OS_TYPE_FILE | OS_TYPE_F_LINK, 2},                         // POSIX mode: expanded
      {OS_TYPE_FILE | OS_TYPE_F_NOMODE, 2},                       // Windows file
      {OS_TYPE_FILE | OS_TYPE_F_NOMODE | OS_TYPE_F_LINK, 1},      // Windows link
      {OS_TYPE_DIR | OS_TYPE_F_NOMODE | OS_TYPE_F_JUNCTION, 1},   // Windows junction
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    mstat_ptr ms(mstat_new());
    ASSERT_EQ(str_2_stat(line_of("e", c.type, 1, 7, 3, 0, ext), nullptr, ms.get()), 0);
    EXPECT_EQ(ms->count, c.items);
  }
  // A hard link gets no stream items.
  stat_hlink_table table;
  str_2_stat_opt opts;
  opts.detect_hardlinks = 1;
  opts.hlinks = &table;
  mstat_ptr ms(mstat_new());
  // Both lines share one identity. "a" yields its stream item and itself, while "b" yields just
  // the link, so the link sits at index 2.
  ASSERT_EQ(str_2_stat(line_of("a", OS_TYPE_FILE, 2, 8, 3, 0, ext) + line_of("b", OS_TYPE_FILE, 2, 8, 3, 0, ext),
                       &opts, ms.get()),
            0);
  ASSERT_EQ(ms->count, 3u);
  EXPECT_EQ(ms->items[2].name, "b\\0\\0");
  EXPECT_EQ(ms->items[2].flags, MSTAT_F_HARDLINK);
}

TEST(StatParse, HostileNamesAreDroppedAndCounted) {
  // Names are judged after decoding: "\056\056" and "\x2e" are ".." and ".", and "..\x2fx"
  // contains a slash. A check on the raw text would let these pass. The embedded NUL would cut the
  // composite name in two.
  struct {
    const char* esc_name;
    uint32_t type;
  } cases[] = {
      {"", OS_TYPE_FILE},          {".", OS_TYPE_DIR},          {"..", OS_TYPE_DIR},
      {"a/b", OS_TYPE_FILE},       {"/etc", OS_TYPE_DIR},       {"\\056\\056", OS_TYPE_DIR},
      {"..\\x2fx", OS_TYPE_FILE},  {"a\\0b", OS_TYPE_FILE},     {"\\x2e", OS_TYPE_DIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.esc_name);
    log_capture log;
    str_2_stat_opt opts;
    mstat_ptr ms(mstat_new());
    ASSERT_EQ(str_2_stat(line_of(c.esc_name, c.type) + line_of("fine", OS_TYPE_FILE), &opts, ms.get()), 0);
    ASSERT_EQ(ms->count, 1u);
    EXPECT_EQ(ms->items[0].name, "fine\\0\\0");
    // Counted as bad names, not as entries a Windows target cannot hold.
    EXPECT_EQ(opts.bad_names, 1u);
    EXPECT_EQ(opts.drop_dirs + opts.drop_files, 0u);
    EXPECT_TRUE(log.has("name is not a single path component, dropped"));
    // Without options the entry is still dropped.
    mstat_ptr bare(mstat_new());
    ASSERT_EQ(str_2_stat(line_of(c.esc_name, c.type), nullptr, bare.get()), 0);
    EXPECT_EQ(bare->count, 0u);
  }
  // A stream whose name holds "/" gives no item; the entry stays.
  mstat_ptr ms(mstat_new());
  ASSERT_EQ(str_2_stat(line_of("f", OS_TYPE_FILE, 1, 7, 3, 0, "..\\/..\\/x\\tS\\t3\\n"), nullptr, ms.get()), 0);
  ASSERT_EQ(ms->count, 1u);
  EXPECT_EQ(ms->items[0].name, "f\\0\\0");
}

// A temporary of an interrupted write is no entry: left out without a
// count, its path handed over for removal; near misses stay entries.
TEST(StatParse, TemporariesAreLeftOutAndHandedOver) {
  str_2_stat_opt opts;
  opts.base_dir = "sub/dir";
  mstat_ptr ms(mstat_new());
  // The whole name has to match: one more character after ".tmp" or ".part" makes it a normal
  // entry. A directory with such a name is left out like a file. Of the six lines three are handed
  // over and three are kept.
  const std::string text = line_of(".zidi-0123456789ab.tmp", OS_TYPE_FILE) +
                           line_of(".zidi-0123456789ab.tmpx", OS_TYPE_FILE) +
                           line_of(".zidi-aaaaaaaaaaaa.tmp", OS_TYPE_DIR) + line_of(".zidi-0123456789ab.part", OS_TYPE_FILE) +
                           line_of(".zidi-0123456789ab.parts", OS_TYPE_FILE) + line_of("f", OS_TYPE_FILE);
  ASSERT_EQ(str_2_stat(text, &opts, ms.get()), 0);
  ASSERT_EQ(ms->count, 3u);
  EXPECT_EQ(ms->items[0].name, ".zidi-0123456789ab.tmpx\\0\\0");
  EXPECT_EQ(ms->items[1].name, ".zidi-0123456789ab.parts\\0\\0");
  EXPECT_EQ(ms->items[2].name, "f\\0\\0");
  EXPECT_EQ(opts.drop_files, 0u);
  EXPECT_EQ(opts.drop_dirs, 0u);
  // The listed modification time (2) goes with each path.
  EXPECT_EQ(opts.stale, (std::vector<stat_stale>{{"sub/dir/.zidi-0123456789ab.tmp", 2},
                                                 {"sub/dir/.zidi-aaaaaaaaaaaa.tmp", 2},
                                                 {"sub/dir/.zidi-0123456789ab.part", 2}}));
  // Without options there is no list to hand the path to, but the temporary is still left out.
  mstat_ptr bare(mstat_new());
  ASSERT_EQ(str_2_stat(line_of(".zidi-0123456789ab.tmp", OS_TYPE_FILE), nullptr, bare.get()), 0);
  EXPECT_EQ(bare->count, 0u);
}

TEST(StatParse, NonCanonicalEscapesAreStoredCanonically) {
  mstat_ptr ms(mstat_new());
  // "\x41" is "A"; a lone trailing backslash stays a backslash.
  ASSERT_EQ(str_2_stat(line_of("a\\x41", OS_TYPE_FILE) + line_of("end\\", OS_TYPE_FILE), nullptr, ms.get()), 0);
  ASSERT_EQ(ms->count, 2u);
  EXPECT_EQ(ms->items[0].name, "aA\\0\\0");
  // The name is decoded and escaped again before the terminator is added. Appending "\0\0" to a
  // single trailing backslash would read as a backslash, the digit 0 and one NUL, changing the
  // name and losing a terminator.
  EXPECT_EQ(ms->items[1].name, "end\\\\\\0\\0");
  EXPECT_EQ(stat_zz_parts(ms->items[1].name), std::vector<std::string>{"end\\"});
}

TEST(StatParse, HardLinkTextLeavingTheRootIsDropped) {
  stat_hlink_table table;
  // The seeded path stands for a first name seen earlier, so "victim" with the same device and
  // inode would become a link to it. The entry is dropped and counted as a bad name, and the
  // ordinary pair "a" and "b" after it still links up.
  stat_hlink_add(&table, 3, 0x77, 0, "../../etc/passwd\\0\\0");
  str_2_stat_opt opts;
  opts.detect_hardlinks = 1;
  opts.hlinks = &table;
  opts.base_dir = "ok";
  log_capture log;
  mstat_ptr ms(mstat_new());
  ASSERT_EQ(str_2_stat(line_of("victim", OS_TYPE_FILE, 2, 0x77, 3) + line_of("a", OS_TYPE_FILE, 2, 0x78, 3) +
                           line_of("b", OS_TYPE_FILE, 2, 0x78, 3),
                       &opts, ms.get()),
            0);
  ASSERT_EQ(ms->count, 2u);
  EXPECT_EQ(ms->items[0].name, "a\\0\\0");
  EXPECT_EQ(ms->items[1].link, "ok/a\\0\\0");
  EXPECT_EQ(opts.bad_names, 1u);
  EXPECT_EQ(opts.drop_files, 0u);
  EXPECT_TRUE(log.has("leaves the root, dropped"));

  // A path leaves the root as soon as ".." steps above the starting level, even if later parts go
  // down again: "a/../../x" goes 1, 0, -1. A leading slash adds no level, "." is ignored, and
  // "..b" is an ordinary name.
  struct {
    const char* path;
    int leaves;
  } paths[] = {{"a/b", 0}, {"a/../b", 0}, {"../x", 1}, {"a/../../x", 1}, {"/..", 1},
               {"./a/./..", 0}, {"a/..b", 0}, {"", 0}};
  for (const auto& p : paths) {
    SCOPED_TRACE(p.path);
    EXPECT_EQ(stat_path_leaves_root(p.path), p.leaves);
  }
}

TEST(Mstat, ReferencesClearAndGrow) {
  mstat* ms = mstat_new();
  EXPECT_EQ(ms->count, 0u);
  mstat_item it;
  it.name = "n\\0\\0";
  // This address is compared again after 40 more appends. Callers may hold pointers to stored
  // items while the list grows, so the container must not relocate its elements.
  const mstat_item* first = mstat_cp_alloc(ms, it);
  ASSERT_NE(first, nullptr);
  for (int i = 1; i < 40; ++i) ASSERT_NE(mstat_cp_alloc(ms, it), nullptr);
  it.flags = MSTAT_F_HARDLINK;
  mstat_item* stored = mstat_cp_alloc(ms, it);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->name, it.name);
  size_t count = 0;
  auto& items = mstat_get_item(ms, &count);
  EXPECT_EQ(count, 41u);
  EXPECT_EQ(&items[40], stored);
  EXPECT_EQ(&items[0], first) << "appending moves no item";
  EXPECT_EQ(ms->links, 1u);

  // Clearing empties the items and counters but leaves the reference held here in place, since the
  // threads below go on using the same list.
  mstat_clear(ms);
  EXPECT_EQ(ms->count, 0u);
  EXPECT_EQ(ms->links, 0u);
  EXPECT_EQ(ms->failed, 0);
  EXPECT_TRUE(ms->items.empty());

  // References taken and dropped on other threads; the last free deletes
  // (the sanitizer build reports a leak or a double free otherwise).
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread frees exactly what it adds, and the creator's reference is held throughout, so
    // no free inside the loop can bring the count to zero.
    threads.emplace_back([ms] {
      for (int i = 0; i < 1000; ++i) {
        mstat_ref_add(ms);
        mstat_free(ms);
      }
    });
  }
  for (int t = 0; t < 4; ++t) mstat_ref_add(ms);
  for (auto& th : threads) th.join();
  // The count is read after the joins, because a running thread may hold a temporary reference.
  // What remains is the creator's 1 plus the 4 taken in this thread; four frees bring it back to
  // 1, and the last one deletes the list.
  EXPECT_EQ(ms->ref.load(), 5);
  for (int t = 0; t < 4; ++t) mstat_free(ms);
  EXPECT_EQ(ms->ref.load(), 1);
  mstat_free(ms);
}

}  // namespace
