// Include/exclude rules of the enumerator: the four states of a set, the
// directory-prefix rule, case-insensitive globs and the acceptance of entries.
#include "librdir/rdir_filter.h"

#include <gtest/gtest.h>

#include "rdir_test_util.h"

namespace {

// Only the name and the type are set; every other field keeps its default, so the verdicts below
// rest on those two values.
os_dirent entry(const std::string& name, int32_t type) {
  os_dirent e;
  e.name = name;
  e.type = type;
  return e;
}

// Empty pieces between tabs don't count as patterns: "*.c\t" gives one include, and "*.o\t\t*.a"
// gives two excludes. The state follows from which of the two lists ended up with patterns.
TEST(RdirFilter, BuildSplitsAtTabsAndSetsState) {
  struct row {
    const char* inc;
    const char* exc;
    int state;
    size_t n_inc;
    size_t n_exc;
  } rows[] = {
      {"", "", RDIR_FILTER_NONE, 0, 0},
      {"*.c\t*.h", "", RDIR_FILTER_INCLUDE, 2, 0},
      {"", "*.o", RDIR_FILTER_EXCLUDE, 0, 1},
      {"*.c\t", "*.o\t\t*.a", RDIR_FILTER_BOTH, 1, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.inc) + " / " + r.exc);
    rdir_filter_set s = rdir_filter_build(r.inc, r.exc);
    EXPECT_EQ(s.state, r.state);
    EXPECT_EQ(s.include.size(), r.n_inc);
    EXPECT_EQ(s.exclude.size(), r.n_exc);
  }
}

TEST(RdirFilter, PathIsPatternPrefix) {
  struct row {
    const char* path;
    const char* pattern;
    bool want;
  } rows[] = {
      {"/a/", "/a/b/*.txt", true},  // leads to the pattern
      {"/A/", "/a/b", true},        // letters without case
      {"/a/", "/a/", true},         // equal
      {"/a/b/", "/a/", false},      // pattern ended, path goes on
      {"/a/", "/a/ tail", true},    // a space ends the pattern
      {"/a/x", "/a/ tail", false},
      {"/b/", "/a/", false},
      {"/ab/", "/a*/", false},      // no glob in the prefix rule
      {"/a_", "/a-", false},        // other characters compare exactly
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " vs " + r.pattern);
    EXPECT_EQ(rdir_path_is_pattern_prefix(r.path, r.pattern), r.want);
  }
}

TEST(RdirFilter, PassByState) {
  rdir_filter_set inc = rdir_filter_build("/a/b/*", "");
  EXPECT_TRUE(rdir_filter_pass(inc, "/a/b/c", false));
  EXPECT_FALSE(rdir_filter_pass(inc, "/a/", false));  // prefix rule only for directories
  EXPECT_TRUE(rdir_filter_pass(inc, "/a/", true));
  EXPECT_FALSE(rdir_filter_pass(inc, "/c/", true));

  // A "|" separates alternatives inside one pattern, so this single piece drops both endings. The
  // star also spans slashes, as "/d/x.bak" shows.
  rdir_filter_set exc = rdir_filter_build("", "*.tmp|*.bak");
  EXPECT_FALSE(rdir_filter_pass(exc, "/x.TMP", false));
  EXPECT_FALSE(rdir_filter_pass(exc, "/d/x.bak", false));
  EXPECT_TRUE(rdir_filter_pass(exc, "/x.txt", false));

  // With both lists a path must match an include and no exclude. "/secret.txt" matches "*.txt" but
  // falls to "*secret*", while "/q.doc" is dropped because no include matches it.
  rdir_filter_set both = rdir_filter_build("/a/b/*\t*.txt", "*secret*");
  EXPECT_TRUE(rdir_filter_pass(both, "/q.txt", false));
  EXPECT_FALSE(rdir_filter_pass(both, "/secret.txt", false));
  EXPECT_FALSE(rdir_filter_pass(both, "/q.doc", false));
  EXPECT_FALSE(rdir_filter_pass(both, "/a/", true));  // no prefix rule with excludes

  EXPECT_TRUE(rdir_filter_pass(rdir_filter_build("", ""), "/anything/", true));
}

TEST(RdirFilter, DirectoryIncludeA) {
  // The capture has to exist before the calls whose filter_drop lines are counted.
  log_capture log;
  rdir_filter_set files = rdir_filter_build("", "");
  rdir_filter_set dirs = rdir_filter_build("/a/", "");
  std::string scratch;
  // An empty parent stands for the root: "" and the directory "a" form the candidate "/a/". The
  // closing slash is what makes it equal to the pattern.
  EXPECT_TRUE(rdir_dirent_need_add(files, dirs, "", entry("a", OS_TYPE_DIR), &scratch));
  EXPECT_FALSE(rdir_dirent_need_add(files, dirs, "", entry("b", OS_TYPE_DIR), &scratch));
  EXPECT_EQ(log.count("filter_drop [/b/]"), 1);
  // A file passes no directory pattern.
  EXPECT_FALSE(rdir_dirent_need_add(files, dirs, "", entry("x.txt", OS_TYPE_FILE), &scratch));
  EXPECT_EQ(log.count("filter_drop [/x.txt]"), 1);
}

TEST(RdirFilter, FileIncludeStarTxt) {
  rdir_filter_set files = rdir_filter_build("*.txt", "");
  rdir_filter_set dirs = rdir_filter_build("", "");
  std::string scratch;
  // Directories are judged by the directory set only.
  EXPECT_TRUE(rdir_dirent_need_add(files, dirs, "", entry("d", OS_TYPE_DIR), &scratch));
  // The parent "/d" and the name form "/d/x.TXT". The pattern has no slash, but its star covers
  // "/d/x" and the ending matches without regard to case.
  EXPECT_TRUE(rdir_dirent_need_add(files, dirs, "/d", entry("x.TXT", OS_TYPE_FILE), &scratch));
  // Case is ignored in the comparison only; the candidate left in scratch keeps the letters of the
  // name.
  EXPECT_EQ(scratch, "/d/x.TXT");
  EXPECT_FALSE(rdir_dirent_need_add(files, dirs, "/d", entry("x.doc", OS_TYPE_FILE), &scratch));
}

TEST(RdirFilter, CandidatePathForms) {
  rdir_filter_set none = rdir_filter_build("", "");
  std::string scratch;
  EXPECT_FALSE(rdir_dirent_need_add(none, none, "", entry(".", OS_TYPE_DIR), &scratch));
  EXPECT_FALSE(rdir_dirent_need_add(none, none, "", entry("..", OS_TYPE_DIR), &scratch));
  EXPECT_TRUE(rdir_dirent_need_add(none, none, "/p/q", entry("sub", OS_TYPE_DIR), &scratch));
  EXPECT_EQ(scratch, "/p/q/sub/");
  // A backslash is part of the name: "a\\b.txt" is no file "b.txt" in "a".
  rdir_filter_set files = rdir_filter_build("/a/b.txt", "");
  EXPECT_FALSE(rdir_dirent_need_add(files, none, "", entry("a\\b.txt", OS_TYPE_FILE), &scratch));
  EXPECT_EQ(scratch, "/a\\b.txt");
  EXPECT_TRUE(rdir_dirent_need_add(files, none, "/a", entry("b.txt", OS_TYPE_FILE), &scratch));
}

}  // namespace
