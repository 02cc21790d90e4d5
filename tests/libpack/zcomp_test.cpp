// The codec table: selection, round trips, bounds, and hostile input that
// must not write past the output buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpack/zcomp.h"

namespace {

void open_named(zcomp_ctx* c, const char* name, int number = 0) {
  std::strncpy(c->name, name, sizeof c->name - 1);
  c->number = number;
}

TEST(ZcompTest, SelectionByNameAndNumber) {
  zcomp_ctx c;
  open_named(&c, "zstd");
  EXPECT_EQ(zcomp_open(&c), -1);
  open_named(&c, "", 1);
  ASSERT_EQ(zcomp_open(&c), 0);
  EXPECT_EQ(c.number, 1);
  open_named(&c, "none", 7);
  ASSERT_EQ(zcomp_open(&c), 0);
  EXPECT_EQ(c.number, 0);
  open_named(&c, "", 9);
  EXPECT_EQ(zcomp_open(&c), -1);
}

TEST(ZcompTest, Bound) {
  EXPECT_EQ(zcomp_bound(0), 16u);
  EXPECT_EQ(zcomp_bound(255), 272u);
  EXPECT_EQ(zcomp_bound(2113929216), 2113929216u + 2113929216u / 255 + 16);
  EXPECT_EQ(zcomp_bound(2113929217), 0u);
}

TEST(ZcompTest, RoundTripBothCodecs) {
  std::string in;
  for (int i = 0; i < 10000; ++i) in += "line " + std::to_string(i % 50) + "\n";
  for (const char* name : {"none", "lz4"}) {
    SCOPED_TRACE(name);
    zcomp_ctx c;
    open_named(&c, name);
    ASSERT_EQ(zcomp_open(&c), 0);
    std::vector<uint8_t> packed(zcomp_bound(in.size()));
    int n = zcomp_pack(&c, in.data(), static_cast<int>(in.size()), packed.data(), static_cast<int>(packed.size()));
    ASSERT_GT(n, 0);
    if (std::strcmp(name, "none") == 0) EXPECT_EQ(n, static_cast<int>(in.size()));
    else EXPECT_LT(n, static_cast<int>(in.size()) / 4);
    std::vector<uint8_t> out(in.size());
    ASSERT_EQ(zcomp_unpack(&c, packed.data(), n, out.data(), static_cast<int>(out.size())),
              static_cast<int>(in.size()));
    EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size()), 0);
    uint8_t* aligned = nullptr;
    ASSERT_EQ(zcomp_unpack_align(&c, packed.data(), n, static_cast<int>(in.size()), &aligned), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 4096, 0u);
    EXPECT_EQ(std::memcmp(aligned, in.data(), in.size()), 0);
    EXPECT_EQ(zcomp_unpack_align(&c, packed.data(), n, static_cast<int>(in.size()) + 1, &aligned), -1);
  }
}

TEST(ZcompTest, NoCodecFails) {
  zcomp_ctx c;
  char b[4];
  EXPECT_EQ(zcomp_pack(&c, "x", 1, b, 4), -1);
  EXPECT_EQ(zcomp_unpack(&c, "x", 1, b, 4), -1);
}

TEST(ZcompTest, OutputCapacityIsNeverExceeded) {
  for (const char* name : {"none", "lz4"}) {
    SCOPED_TRACE(name);
    zcomp_ctx c;
    open_named(&c, name);
    ASSERT_EQ(zcomp_open(&c), 0);
    std::string in(1000, 'a');
    std::vector<uint8_t> packed(zcomp_bound(in.size()));
    int n = zcomp_pack(&c, in.data(), static_cast<int>(in.size()), packed.data(), static_cast<int>(packed.size()));
    ASSERT_GT(n, 0);
    std::vector<uint8_t> small(100);
    EXPECT_LT(zcomp_unpack(&c, packed.data(), n, small.data(), static_cast<int>(small.size())), 0);
  }
}

TEST(ZcompTest, AlignedBufferIsReusedWhenLargeEnough) {
  zcomp_ctx c;
  uint8_t* a = zcomp_alloc_align_pagesize(&c, 10000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(zcomp_alloc_align_pagesize(&c, 5000), a);
  EXPECT_EQ(a[0], 0);
}

}  // namespace
