// inline_string: values on both sides of the in-place limit behave like a
// std::string's through copies, moves and assignments, including from
// views into themselves.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libpal/string/inline_string.h"

namespace {

// Values of 0, 1, 29, 30 (the last one kept in place), 31 and 200 bytes,
// one with NULs of its own.
std::vector<std::string> sample_values() {
  return {"", "a", std::string(29, 'x'), std::string(30, 'y'), std::string(31, 'z'), std::string(200, 'w'),
          std::string("a\0b\0\0", 5)};
}

TEST(InlineString, KeepsEveryValueThroughCopiesAndMoves) {
  for (const std::string& v : sample_values()) {
    SCOPED_TRACE(v.size());
    inline_string s(v);
    EXPECT_EQ(s.size(), v.size());
    EXPECT_EQ(s.empty(), v.empty());
    EXPECT_EQ(s.view(), v);
    EXPECT_EQ(s.c_str()[v.size()], '\0');  // terminated like a string

    inline_string copy = s;
    EXPECT_EQ(copy.view(), v);
    EXPECT_NE(copy.data(), s.data());  // a value of its own

    inline_string moved = std::move(copy);
    EXPECT_EQ(moved.view(), v);
    EXPECT_TRUE(copy.empty());  // a moved-from value is empty

    // Assignments across the limit in both directions release or reuse
    // the heap without leaking (checked by the sanitizer build).
    for (const std::string& w : sample_values()) {
      inline_string t(w);
      t = s;
      EXPECT_EQ(t.view(), v);
      t = inline_string(w);
      EXPECT_EQ(t.view(), w);
      t = std::move(moved);
      EXPECT_EQ(t.view(), v);
      moved = t;
    }
    const inline_string& same = s;
    s = same;  // self-assignment keeps the value
    EXPECT_EQ(s.view(), v);
  }
}

TEST(InlineString, AssignsAPartOfItself) {
  for (const std::string& v : {std::string(20, 'q') + "tail", std::string(100, 'r') + "tail"}) {
    inline_string s(v);
    s = s.view().substr(s.size() - 4);
    EXPECT_EQ(s, "tail");
  }
}

TEST(InlineString, ComparesAndPrintsLikeItsText) {
  inline_string a("name\\0\\0");
  EXPECT_TRUE(a == "name\\0\\0");
  EXPECT_TRUE(a == std::string_view("name\\0\\0"));
  EXPECT_FALSE(a == inline_string("name"));
  std::ostringstream out;
  out << a;
  EXPECT_EQ(out.str(), "name\\0\\0");
  EXPECT_EQ(a.str(), std::string("name\\0\\0"));
}

}  // namespace
