// rare_string: empty without a heap value, values copied deeply, and read
// through the std::string it converts to.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "libpal/string/rare_string.h"

TEST(RareString, HoldsValuesLikeAString) {
  rare_string a;
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.str(), "");
  EXPECT_STREQ(a.c_str(), "");
  a = std::string("target");
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a.size(), 6u);
  EXPECT_EQ(a, "target");

  rare_string b = a;  // a copy of its own
  a = "other";
  EXPECT_EQ(b, "target");
  EXPECT_EQ(a, std::string("other"));
  EXPECT_FALSE(a == b);

  rare_string c = std::move(b);
  EXPECT_EQ(c, "target");
  const std::string& as_string = c;
  std::string_view as_view = c;
  EXPECT_EQ(as_string, "target");
  EXPECT_EQ(as_view, "target");

  c = std::string();  // an empty value is no value
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c, rare_string());
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_LT(sizeof(rare_string), sizeof(std::string));
}
