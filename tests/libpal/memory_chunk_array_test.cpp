// The chunked array: indexing across its doubling chunks and its full-size
// ones, elements that never move while it grows, and clear.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libpal/memory/chunk_array.h"

namespace {

// Lengths at the edges of the doubling chunks (1, 2, 4, ... 4096 elements)
// and of the full-size chunks after them.
TEST(ChunkArray, IndexesEveryElementAndNeverMovesOne) {
  const size_t ramp = 2 * CHUNK_ARRAY_MAX_CHUNK - 1;
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, ramp - 1, ramp, ramp + 1,
                   ramp + CHUNK_ARRAY_MAX_CHUNK, ramp + 3 * CHUNK_ARRAY_MAX_CHUNK + 5}) {
    SCOPED_TRACE(n);
    chunk_array<std::string> a;
    std::vector<const std::string*> where;
    for (size_t i = 0; i < n; ++i) where.push_back(&a.push_back("value " + std::to_string(i)));
    ASSERT_EQ(a.size(), n);
    EXPECT_EQ(a.empty(), n == 0);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(a[i], "value " + std::to_string(i)) << i;
      ASSERT_EQ(&a[i], where[i]) << i;
    }
    if (n > 0) {
      EXPECT_EQ(&a.back(), where.back());
    }
    size_t seen = 0;
    for (const std::string& v : a) ASSERT_EQ(&v, where[seen++]);
    EXPECT_EQ(seen, n);
  }
}

TEST(ChunkArray, HoldsMoveOnlyElementsAndClears) {
  chunk_array<std::unique_ptr<int>> a;
  for (int i = 0; i < 100; ++i) a.push_back(std::make_unique<int>(i));
  EXPECT_EQ(*a[99], 99);
  a.clear();
  EXPECT_TRUE(a.empty());
  a.push_back(std::make_unique<int>(7));
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(*a[0], 7);
}

}  // namespace
