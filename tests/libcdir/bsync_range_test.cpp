// The pure parts of the block sync: the range list's merge rule and order,
// the digest-list parser, and the per-block comparison of two lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libcdir/cdir_bsync_range.h"

namespace {

struct MergeCase {
  const char* what;
  std::vector<cdir_range> added;
  std::vector<cdir_range> closed;  // in the order close() gives
};

TEST(BsyncRangeList, MergeRuleAndOrder) {
  constexpr int32_t B = 65536;
  const std::vector<MergeCase> cases{
      {"nothing", {}, {}},
      {"one block", {{5 * B, B}}, {{5 * B, B}}},
      {"two neighbours join", {{0, B}, {B, B}}, {{0, 2 * B}}},
      // A run is joined two blocks at a time: the grown range no longer
      // matches the next block's length.
      {"run of three", {{0, B}, {B, B}, {2 * B, B}}, {{2 * B, B}, {0, 2 * B}}},
      {"run of four", {{0, B}, {B, B}, {2 * B, B}, {3 * B, B}}, {{0, 2 * B}, {2 * B, 2 * B}}},
      {"gap keeps them apart", {{0, B}, {2 * B, B}}, {{0, B}, {2 * B, B}}},
      // A shorter last block of the big block stays on its own.
      {"short tail", {{0, B}, {B, 100}}, {{B, 100}, {0, B}}},
      // Different lengths never join, even where off == pending.off + new.len.
      {"unequal lengths do not join", {{0, 10}, {5, 5}}, {{5, 5}, {0, 10}}},
      {"longer new range does not join", {{0, 10}, {20, 20}}, {{0, 10}, {20, 20}}},
      {"sorted by length, ties in offset order",
       {{0, B}, {3 * B, B}, {4 * B, B}, {7 * B, B}, {9 * B, 7}},
       {{9 * B, 7}, {0, B}, {7 * B, B}, {3 * B, 2 * B}}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    cdir_range_list list;
    for (const cdir_range& r : c.added) list.add(r.off, r.len);
    list.close();
    EXPECT_EQ(list.ranges(), c.closed);
    int64_t sum = 0;
    for (const cdir_range& r : c.added) sum += r.len;
    EXPECT_EQ(list.total(), sum);
  }
}

TEST(BsyncRangeList, ClearStartsOverAndDropsThePendingRange) {
  cdir_range_list list;
  list.add(0, 10);
  list.add(30, 10);
  list.clear();
  list.add(100, 4);
  list.close();
  ASSERT_EQ(list.ranges().size(), 1u);
  EXPECT_EQ(list.ranges()[0], (cdir_range{100, 4}));
  list.clear();
  list.close();
  EXPECT_TRUE(list.ranges().empty());
  EXPECT_EQ(list.total(), 0);
}

TEST(BsyncParseList, Forms) {
  struct Case {
    const char* text;
    int ret;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases{
      {"pxxh3 00ff|a1", 2, {"00ff", "a1"}},
      {"pxxh3 abc", 1, {"abc"}},
      {"pxxh3 ", 0, {}},
      {"pxxh3 ab|cd\npmd5 ee", 2, {"ab", "cd"}},  // first line only
      {"pxxh3", -1, {}},                         // no value part
      {" ab", -1, {}},                           // no name
      {"pxxh3 ab||cd", -1, {}},                  // empty entry
      {"pxxh3 ab|", -1, {}},
      {"pxxh3 AB", -1, {}},                      // upper case is not ours
      {"pxxh3 ag", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> out{"kept"};
    EXPECT_EQ(cdir_bsync_parse_list(c.text, &out), c.ret);
    std::vector<std::string> want{"kept"};
    want.insert(want.end(), c.items.begin(), c.items.end());
    EXPECT_EQ(out, want);  // appended on success, untouched on failure
  }
}

TEST(BsyncDiff, CollectsDifferingBlocksOfOneBigBlock) {
  constexpr int32_t B = 4096;
  struct Case {
    const char* what;
    std::vector<std::string> src, dst;
    int64_t length;
    int ret;
    int64_t equal, compared;
    std::vector<cdir_range> closed;
  };
  const std::vector<Case> cases{
      {"all equal", {"a", "b", "c"}, {"a", "b", "c"}, 3 * B, 0, 3 * B, 3 * B, {}},
      {"one differs", {"a", "b", "c", "d"}, {"a", "x", "c", "d"}, 4 * B, 0, 3 * B, 4 * B, {{B, B}}},
      {"short last block differs", {"a", "b"}, {"a", "x"}, B + 10, 0, B, B + 10, {{B, 10}}},
      {"run and a single one",
       {"a", "b", "c", "d", "e"},
       {"x", "x", "c", "d", "x"},
       5 * B,
       0,
       2 * B,
       5 * B,
       {{4 * B, B}, {0, 2 * B}}},
      // The shorter list decides how far the comparison goes.
      {"shorter list", {"a", "b"}, {"a", "b", "c"}, 3 * B, 0, 2 * B, 2 * B, {}},
      {"too many entries", {"a", "b", "c"}, {"a", "b", "c"}, 2 * B, -1, 0, 0, {}},
      {"too many in the last block", {"a", "b", "c"}, {"a", "b", "c"}, 2 * B + 1, 0, 2 * B + 1, 2 * B + 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cdir_range_list list;
    list.add(999, 1);  // left over from an earlier block: cleared
    int64_t equal = -1;
    int64_t compared = -1;
    EXPECT_EQ(cdir_bsync_diff(c.src, c.dst, c.length, B, &list, &equal, &compared), c.ret);
    list.close();
    EXPECT_EQ(equal, c.equal);
    EXPECT_EQ(compared, c.compared);
    EXPECT_EQ(list.ranges(), c.closed);
  }
}

}  // namespace
