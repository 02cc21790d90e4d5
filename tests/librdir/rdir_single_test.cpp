// Single-directory mode of the enumerator on real trees: chunk markers, end
// records, files before directories, links, filters, failures and time-outs.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "libpal/err/verr.h"
#include "librdir/rdir.h"
#include "rdir_test_util.h"

namespace {

using rdir_test::fields;
using rdir_test::split_single;

// Lets the smart pointer close the handle on every way out of a test, including the early return
// of a failed ASSERT.
struct librdir_closer {
  void operator()(librdir* h) const { librdir_close(h); }
};
using rdir_ptr = std::unique_ptr<librdir, librdir_closer>;

// The options go through unchanged, and no test here sets RDIR_F_RECURSIVE, which keeps the handle
// in single-directory mode. The check is an EXPECT because ASSERT can't be used in a function that
// returns a value, so a failed open still hands a null pointer to the caller.
rdir_ptr open_single(const std::string& dir, rdir_opt opt = {}) {
  rdir_ptr h(librdir_open(dir.c_str(), opt));
  EXPECT_NE(h, nullptr);
  return h;
}

// The records of one queue, in order, over all chunks of that marker.
std::vector<std::string> records_of(const std::vector<std::string>& chunks, char marker) {
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    // The first byte of a chunk names its queue and is cut off before splitting: "F\r0" adds the
    // record "\r0" to the files.
    if (c[0] != marker) continue;
    for (auto& r : split_single(c.substr(1))) out.push_back(std::move(r));
  }
  return out;
}

// name -> fields of every stat line among `recs`.
std::map<std::string, std::vector<std::string>> by_name(const std::vector<std::string>& recs) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& r : recs) {
    // An end record starts with "\r" and carries a code instead of stat fields, so it has no name
    // to file it under.
    if (r[0] == '\r') continue;
    auto f = fields(r);
    EXPECT_EQ(f.size(), 16u) << r;
    // A repeated name replaces the earlier line, so the size of the map counts distinct names, not
    // records.
    out[f[0]] = f;
  }
  return out;
}

TEST(RdirSingle, EmptyDirectoryGivesTwoEndChunks) {
  rdir_test::temp_tree t;
  rdir_ptr h = open_single(t.root());
  char buf[256];
  int n = librdir_read_item_list1(h.get(), buf, sizeof buf);
  // Each queue sends its end record even with no entries, files first and each in a chunk of its
  // own. The max keeps a negative return from turning into a huge string length; the comparison
  // then fails cleanly.
  ASSERT_EQ(std::string(buf, std::max(n, 0)), std::string("F\r0"));
  n = librdir_read_item_list1(h.get(), buf, sizeof buf);
  ASSERT_EQ(std::string(buf, std::max(n, 0)), std::string("D\r0"));
}

TEST(RdirSingle, FilesThenDirectoriesAndLinksAsLinkEntries) {
  rdir_test::temp_tree t;
  t.file("f1", "hello");
  t.file("big", std::string(1 << 20, 'b'));
  t.mkdir("s1");
  t.mkdir("s2");
  t.symlink("big", "to_big");
  t.symlink("s1", "to_dir");
  t.symlink("..", "loop");
  rdir_ptr h = open_single(t.root());
  auto chunks = rdir_test::read_single(h.get());

  auto frecs = records_of(chunks, 'F');
  auto drecs = records_of(chunks, 'D');
  // Both lists must be known to have records before back() is called, which is undefined on an
  // empty vector.
  ASSERT_FALSE(frecs.empty());
  ASSERT_FALSE(drecs.empty());
  EXPECT_EQ(frecs.back(), "\r0");
  EXPECT_EQ(drecs.back(), "\r0");

  auto files = by_name(frecs);
  auto dirs = by_name(drecs);
  // The five are f1, big and the three links. The links to directories count as files too, which
  // leaves only s1 and s2 in the other queue.
  EXPECT_EQ(files.size(), 5u);
  EXPECT_EQ(dirs.size(), 2u);
  EXPECT_TRUE(dirs.count("s1") && dirs.count("s2"));
  // Field 2 holds the kind of entry: "1" for a directory, "2" for a plain file, "102" for a link.
  // Field 5 is the size, here 5 for "hello".
  EXPECT_EQ(dirs["s1"][2], "1");

  EXPECT_EQ(files["f1"][2], "2");
  EXPECT_EQ(files["f1"][5], "5");
  EXPECT_EQ(files["big"][5], std::to_string(1 << 20));
  struct row {
    const char* name;
    const char* target;
  } links[] = {{"to_big", "big"}, {"to_dir", "s1"}, {"loop", ".."}};
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    // Without this stop, operator[] would insert an empty vector for a missing name and the index
    // below would run past its end.
    ASSERT_TRUE(files.count(l.name));
    // The target is the text stored in the link, so ".." stays as it is and isn't resolved to a
    // path.
    EXPECT_EQ(files[l.name][1], l.target);
    EXPECT_EQ(files[l.name][2], "102");  // file + link, nothing else
    EXPECT_EQ(files[l.name][5], "0");    // size 0
  }
}

TEST(RdirSingle, NextDirectoryIsListedRelativeToTheRoot) {
  rdir_test::temp_tree t;
  t.file("top.c");
  t.mkdir("s1/deeper");
  t.file("s1/a.c");
  t.file("s1/b.h");
  rdir_opt opt;
  // The pattern is anchored at the root of the handle. In the root listing top.c becomes "/top.c"
  // and is dropped, while s1 still appears because file patterns don't judge directories.
  opt.include = "/s1/*.c";
  rdir_ptr h = open_single(t.root(), opt);
  auto root_chunks = rdir_test::read_single(h.get());
  EXPECT_EQ(records_of(root_chunks, 'F'), std::vector<std::string>{"\r0"});
  EXPECT_EQ(by_name(records_of(root_chunks, 'D')).count("s1"), 1u);

  // The same handle lists a second directory once both queues of the first have been read to their
  // ends. It is named by its full path, but a.c is matched as "/s1/a.c"; matched as "/a.c" it
  // would be dropped.
  ASSERT_EQ(librdir_enum_dir(h.get(), (t.root() + "/s1/").c_str()), 0);
  auto sub_chunks = rdir_test::read_single(h.get());
  auto files = by_name(records_of(sub_chunks, 'F'));
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(files.count("a.c"), 1u);
  EXPECT_EQ(by_name(records_of(sub_chunks, 'D')).count("deeper"), 1u);
}

TEST(RdirSingle, DirectoryIncludeA) {
  rdir_test::temp_tree t;
  t.mkdir("a");
  t.mkdir("b");
  t.file("x.txt");
  // Opening the handle already starts the listing of the root, so the capture must begin earlier
  // to see its filter lines.
  log_capture log;
  rdir_opt opt;
  opt.dir_include = "/a/";
  rdir_ptr h = open_single(t.root(), opt);
  auto chunks = rdir_test::read_single(h.get());
  // No file pattern is set, yet x.txt is missing: a file has to pass the directory patterns as
  // well.
  EXPECT_EQ(records_of(chunks, 'F'), std::vector<std::string>{"\r0"});
  auto dirs = by_name(records_of(chunks, 'D'));
  EXPECT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs.count("a"), 1u);
  EXPECT_EQ(log.count("filter_drop [/b/]"), 1);
  EXPECT_EQ(log.count("filter_drop [/x.txt]"), 1);
}

TEST(RdirSingle, UnopenableDirectoryEndsBothQueuesWithItsCode) {
  rdir_test::temp_tree t;
  rdir_ptr h = open_single(t.root());
  // Reads the root listing to its end, so that the chunks collected later belong to the missing
  // directory alone.
  rdir_test::read_single(h.get());
  log_capture log;
  // The request itself succeeds; the failure to open arrives later, as the code in the end record
  // of each queue.
  ASSERT_EQ(librdir_enum_dir(h.get(), t.path("missing").c_str()), 0);
  auto chunks = rdir_test::read_single(h.get());
  const std::string end = "\r" + std::to_string(os_verr_get(ENOENT));
  EXPECT_EQ(records_of(chunks, 'F'), std::vector<std::string>{end});
  EXPECT_EQ(records_of(chunks, 'D'), std::vector<std::string>{end});
  EXPECT_EQ(log.count("opendir [" + t.path("missing") + "] veno="), 1);
}

TEST(RdirSingle, OpenFailsOnMissingRoot) {
  rdir_test::temp_tree t;
  errp e;
  rdir_opt opt;
  opt.errp = &e;
  librdir* h = librdir_open(t.path("nope").c_str(), opt);
  EXPECT_EQ(h, nullptr);
  // In contrast to a later directory, a missing root fails the open itself, and the code comes
  // back through the errp given in the options.
  EXPECT_EQ(e.code, os_verr_get(ENOENT));
}

TEST(RdirSingle, ReadTimesOutWithNothingPosted) {
  rdir_test::temp_tree t;
  rdir_opt opt;
  opt.timeout = 200;
  rdir_ptr h = open_single(t.root(), opt);
  // Takes both end records off the queues, so the next read finds nothing and has to wait out its
  // limit.
  rdir_test::read_single(h.get());
  log_capture log;
  char buf[64];
  // A return of 0 can't be mistaken for an end of listing, which is at least three bytes long, as
  // in "F\r0".
  EXPECT_EQ(librdir_read_item_list1(h.get(), buf, sizeof buf), 0);
  EXPECT_EQ(log.count("readdir data timeout=200"), 1);
}

// More entries than a queue holds, read through a small buffer while the
// listing runs: every record arrives once, whole, in the listing's order.
TEST(RdirSingle, ManyEntriesThroughSmallBufferKeepOrder) {
  rdir_test::temp_tree t;
  const int kFiles = 6000;
  for (int i = 0; i < kFiles; ++i) t.file("file_" + std::to_string(i));
  for (int i = 0; i < 50; ++i) t.mkdir("dir_" + std::to_string(i));
  // The listing order of the system, which the enumerator keeps per queue.
  std::vector<std::string> want_files, want_dirs;
  // The order of readdir depends on the file system and need not be that of creation or of the
  // names, so the expected lists are read from the directory itself after the last entry is made.
  DIR* d = opendir(t.root().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // Matching on the prefix also leaves out "." and "..".
    if (n.rfind("file_", 0) == 0) want_files.push_back(n);
    if (n.rfind("dir_", 0) == 0) want_dirs.push_back(n);
  }
  closedir(d);

  rdir_ptr h = open_single(t.root());
  auto chunks = rdir_test::read_single(h.get(), 300);
  // Shows that the small buffer really split the listing: 6050 entries over more than 1000 chunks
  // is about six entries a chunk at most.
  EXPECT_GT(chunks.size(), 1000u);
  std::vector<std::string> got_files, got_dirs;
  for (const auto& r : records_of(chunks, 'F'))
    if (r[0] != '\r') got_files.push_back(fields(r)[0]);
  for (const auto& r : records_of(chunks, 'D'))
    if (r[0] != '\r') got_dirs.push_back(fields(r)[0]);
  // Comparing whole vectors catches a lost, doubled, cut or moved name at once. The order is
  // checked within each queue, not between the two.
  EXPECT_EQ(got_files, want_files);
  EXPECT_EQ(got_dirs, want_dirs);
}

}  // namespace
