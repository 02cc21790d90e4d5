// The key-value splitter and the separator-cut copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/string/str_kv.h"
#include "common/log_capture.h"

// Feeds literal texts to the two helpers and compares the map, count or buffer they give with
// fixed answers. The map cases pass a set of item separators, a set of key-value separators and an
// unescape flag, and look inside the optional only once it is known to hold a map. A bad item
// merely shortens the map, while an empty or null text yields no map at all.
TEST(StrKeyValMap, SplitsItemsAndPairs) {
  auto m = str_get_key_val_map("user_name=u&bogus=1&dir_mode=700", "&", "=", true);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size(), 3u);
  EXPECT_EQ(m->at("user_name"), "u");
  EXPECT_EQ(m->at("bogus"), "1");
  EXPECT_EQ(m->at("dir_mode"), "700");
}

TEST(StrKeyValMap, ValueEndsAtNextSeparatorAndEmptyPartsAreKept) {
  // The value of a stops at the second =, =v is stored under the empty key, the nothing between ;;
  // adds no entry, and c:3 splits at the colon, which leaves four keys.
  auto m = str_get_key_val_map("a=1=2;b=;=v;;c:3", ";", "=:", false);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("a"), "1");
  EXPECT_EQ(m->at("b"), "");
  EXPECT_EQ(m->at(""), "v");
  EXPECT_EQ(m->at("c"), "3");
  EXPECT_EQ(m->size(), 4u);
}

TEST(StrKeyValMap, UnescapesValuesOnlyWhenAsked) {
  auto raw = str_get_key_val_map("k=a\\tb", "&", "=", false);
  auto esc = str_get_key_val_map("k=a\\tb", "&", "=", true);
  ASSERT_TRUE(raw && esc);
  EXPECT_EQ(raw->at("k"), "a\\tb");
  EXPECT_EQ(esc->at("k"), "a\tb");
}

TEST(StrKeyValMap, BadItemEndsSplittingKeepingEarlierPairs) {
  log_capture cap;
  auto m = str_get_key_val_map("a=1&novalue&b=2", "&", "=", false);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at("a"), "1");
  EXPECT_TRUE(cap.has("str_get_key_and_val [novalue] failed\n"));

  // A value may have 4095 bytes at most. One more fails the first item, so z=1 is not reached and
  // the map exists but is empty.
  std::string long_value = "k=" + std::string(4096, 'x') + "&z=1";
  m = str_get_key_val_map(long_value.c_str(), "&", "=", false);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->empty());
  std::string fits = "k=" + std::string(4095, 'x');
  m = str_get_key_val_map(fits.c_str(), "&", "=", false);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("k").size(), 4095u);
}

TEST(StrKeyValMap, EmptyTextGivesNoMap) {
  EXPECT_FALSE(str_get_key_val_map("", "&", "=", false).has_value());
  EXPECT_FALSE(str_get_key_val_map(nullptr, "&", "=", false).has_value());
}

TEST(StrSepMaxSubstr, CutsAtLastSeparatorWithinLimit) {
  struct row {
    const char* src;
    size_t blen;
    const char* out;
  } rows[] = {
      {"one two three", 64, "one two"},
      {"one two three", 8, "one"},  // the copy is "one two" before the cut
      {"nospace", 64, "nospace"},
      {"abc", 1, ""},
      {"a b", 3, "a"},
  };
  // blen counts the terminating NUL: with 3, "a b" is copied as "a " and then cut to "a".
  for (const row& r : rows) {
    SCOPED_TRACE(r.out);
    char buf[64];
    int n = str_get_sep_max_substr_buf(r.src, ' ', buf, r.blen);
    EXPECT_STREQ(buf, r.out);
    EXPECT_EQ(n, static_cast<int>(strlen(r.out)));
  }
  char buf[4];
  EXPECT_EQ(str_get_sep_max_substr_buf("x", ' ', buf, 0), -1);
}
