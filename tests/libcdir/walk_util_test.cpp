// Ordering and lookup of stat lists, and relative paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "libcdir/cdir_walk_util.h"

namespace {

// Builds stat lists from escaped composite names, sorts them and checks the searches on the
// result. list_of appends the names in the order given, names_of reads the order back, and
// cdir_name_key turns a stored name into the byte key that both searches take. Each list has to go
// through cdir_mstat_sort before it is searched. The relative path cases stand apart and use no
// list.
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
  for (size_t i = 0; i < ms->count; ++i) out.push_back(ms->items[i].name.str());
  return out;
}

TEST(WalkSort, OrdersByPlainBytesOfTheNamesWithStreamsAfterTheirEntry) {
  mstat_ptr ms = list_of({"b\\0\\0", "d\\0S\\0s\\0\\0", "a.txt\\0\\0", "\\303\\251\\0\\0",
                          "a\\tb\\0\\0", "d\\0\\0", "a\\0\\0", "Z\\0\\0"});
  // An entry precedes its streams because of the third key byte: "d" ends in two NULs, while its
  // stream has 'S' where the second NUL would be.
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
  // "a" is in the list, but its key is "a" plus two NULs; the bare letter must not match as a
  // prefix.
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
    // Strictly less, so a name that was doubled in place of a lost one fails here too.
    EXPECT_LT(cdir_name_key(ms->items[i - 1].name), cdir_name_key(ms->items[i].name));
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "n" + std::to_string(i) + std::string("\0\0", 2);
    EXPECT_NE(cdir_mstat_find(ms.get(), key), nullptr) << i;
  }
}

// Names that share more than the 16 bytes the sort compares first are
// still put in order; and the near search finds what the plain one finds,
// for keys in ascending order (the walk's case), descending or shuffled.
TEST(WalkSort, LongSharedPrefixesAndTheNearSearch) {
  const std::string prefix = "a_rather_long_shared_prefix_";
  std::vector<std::string> names;
  // 7919 shares no factor with 600, so the even i give each even number below 600 once, in
  // scattered order: i = 2 gives 15838 % 600 = 238. The odd numbers stay absent.
  for (int i = 0; i < 600; i += 2) names.push_back(prefix + std::to_string(i * 7919 % 600) + "\\0\\0");
  mstat_ptr ms = list_of(names);
  cdir_mstat_sort(ms.get());
  for (size_t i = 1; i < ms->count; ++i) {
    EXPECT_LT(cdir_name_key(ms->items[i - 1].name), cdir_name_key(ms->items[i].name));
  }
  std::vector<std::string> keys;  // every name, present or not
  for (int i = 0; i < 600; ++i) keys.push_back(prefix + std::to_string(i) + std::string("\0\0", 2));
  std::sort(keys.begin(), keys.end());
  std::vector<std::vector<std::string>> orders{keys, std::vector<std::string>(keys.rbegin(), keys.rend()), keys};
  std::mt19937 gen(7);
  std::shuffle(orders[2].begin(), orders[2].end(), gen);
  for (const auto& order : orders) {
    // The hint carries over from key to key within one order; the shuffled order makes it point to
    // the wrong place most often.
    size_t hint = 0;
    for (const std::string& k : order) {
      SCOPED_TRACE(k);
      // Compares pointers: both searches must return the same item, or both null for the odd
      // numbers.
      EXPECT_EQ(cdir_mstat_find_near(ms.get(), k, &hint), cdir_mstat_find(ms.get(), k));
    }
  }
  size_t hint = 0;
  EXPECT_EQ(cdir_mstat_find_near(nullptr, "a", &hint), nullptr);
}

TEST(WalkRelPath, PathBelowTheRoot) {
  struct Case {
    const char* root;
    const char* dir;
    const char* rel;
  } cases[] = {
      {"/usr", "/usr", ""},           {"/usr", "/usr/share/doc", "share/doc"},
      {"/", "/usr", "usr"},           {"/usr/", "/usr/a", "a"},
      {"/usr", "/usrx", "usrx"},      {"/d", "/d/x\\y", "x\\y"},
      {"", "/a/b", "a/b"},            {"", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.dir);
    EXPECT_EQ(cdir_rel_path(c.root, c.dir), c.rel);
  }
}

}  // namespace
