// The INI dictionary: hash, slot order, growth, reuse of freed slots, and
// the boolean reader and debug dumps built on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "libconf/ini/dictionary.h"
#include "libconf/ini/iniparser.h"

namespace {

// Checks the dictionary at slot level, where the position of an entry is part of the contract: a
// new key is placed by searching from the slot whose number equals the count, wrapping to the
// start, and the table doubles when no slot is free. Slot order therefore equals insertion order
// only until an entry is removed. Section and key are joined by a tab into one dictionary key,
// which the boolean reader and the dumps use.
TEST(IniDict, OneAtATimeHash) {
  EXPECT_EQ(ini_dict_hash("a"), 0xca2e9442u);
  EXPECT_EQ(ini_dict_hash("The quick brown fox jumps over the lazy dog"), 0x519e91f5u);
  EXPECT_EQ(ini_dict_hash(""), 0u);
}

TEST(IniDict, GrowsPastInitialCapacityKeepingOrder) {
  ini_dict d(10);
  // A requested size below the minimum is raised to 128; 300 entries then double it twice, through
  // 256 to 512.
  EXPECT_EQ(d.capacity(), 128u);
  for (int i = 0; i < 300; ++i) d.set("k" + std::to_string(i), std::to_string(i));
  EXPECT_EQ(d.count(), 300u);
  EXPECT_EQ(d.capacity(), 512u);
  for (int i = 0; i < 300; ++i) {
    const auto* e = d.slot(static_cast<size_t>(i));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, "k" + std::to_string(i));
    EXPECT_EQ(*e->value, std::to_string(i));
    EXPECT_EQ(d.find("k" + std::to_string(i)), i);
  }
  EXPECT_EQ(d.find("K1"), -1);
}

TEST(IniDict, FreedSlotIsReusedAfterTheCount) {
  ini_dict d;
  for (const char* k : {"a", "b", "c", "d"}) d.set(k, "1");
  ASSERT_TRUE(d.unset("b"));
  EXPECT_FALSE(d.unset("b"));
  EXPECT_EQ(d.count(), 3u);
  // The count is 3 and slot 3 is taken, so the new entry goes to slot 4.
  EXPECT_EQ(d.set("e", std::nullopt), 4u);
  EXPECT_EQ(d.slot(1), nullptr);
  EXPECT_FALSE(d.slot(4)->value.has_value());
  // Setting an existing key keeps its slot and comment.
  ASSERT_TRUE(d.set_comment("a", "# note\n"));
  EXPECT_EQ(d.set("a", "2"), 0u);
  EXPECT_EQ(d.slot(0)->comment, "# note\n");
  EXPECT_EQ(*d.slot(0)->value, "2");
}

TEST(IniDict, FullTableWrapsToTheFirstFreeSlot) {
  ini_dict d;
  for (int i = 0; i < 128; ++i) d.set(std::to_string(i), "v");
  ASSERT_TRUE(d.unset("0"));
  ASSERT_TRUE(d.unset("5"));
  // Count 126: slots 126 and 127 are taken, the search wraps to slot 0.
  EXPECT_EQ(d.set("x", "v"), 0u);
  // The count is now 127 and slot 127 is taken; the wrapped search passes slot 0, filled just
  // before, and stops at 5.
  EXPECT_EQ(d.set("y", "v"), 5u);
  // All 128 slots are in use, so the table doubles first and the entry takes the first new slot.
  EXPECT_EQ(d.set("z", "v"), 128u);
  EXPECT_EQ(d.capacity(), 256u);
}

TEST(IniDict, BooleanReader) {
  ini_dict d;
  struct Case {
    const char* value;
    int expect;
  } cases[] = {{"1", 1}, {"yes", 1}, {"Y", 1}, {"true", 1}, {"T", 1}, {"0", 0}, {"no", 0},
               {"N", 0}, {"false", 0}, {"F", 0}, {"maybe", -1}, {"", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    d.set("s\tk", c.value);
    // Text that is no boolean, the empty value included, yields the caller's default just as a
    // missing key does.
    EXPECT_EQ(iniparser_get_bool(d, "s\tk", -1), c.expect);
  }
  EXPECT_EQ(iniparser_get_bool(d, "s\tmissing", 7), 7);
}

std::string dump_of(const std::function<void(FILE*)>& fn) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  fn(f);
  // Closing the stream flushes it and settles buf and len, so they are read only afterwards. The
  // buffer belongs to the caller, who frees it once it is copied.
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

TEST(IniDict, DebugDumps) {
  ini_dict d;
  EXPECT_EQ(dump_of([&](FILE* f) { d.dump(f); }), "empty dictionary\n");
  d.set("sec", std::nullopt);
  d.set("sec\tk", "v");
  // The key is right-aligned to 20 columns, the tab counting as one character: 17 + 3 for "sec"
  // and 15 + 5 for "sec<TAB>k".
  EXPECT_EQ(dump_of([&](FILE* f) { d.dump(f); }),
            std::string(17, ' ') + "sec\t[UNDEF]\n" + std::string(15, ' ') + "sec\tk\t[v]\n");
  EXPECT_EQ(dump_of([&](FILE* f) { iniparser_dump(d, f); }), "[sec]=UNDEF\n[sec\tk]=[v]\n");
}

}  // namespace
