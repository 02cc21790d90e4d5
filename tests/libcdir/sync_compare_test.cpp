// The entry comparison of the sync: status letters, the 3-second time rule,
// type and link reasons, hard links, and the sub-modes that compare nothing.
#include <gtest/gtest.h>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_sync.h"
#include "libpal/os/listdir.h"

namespace {

mstat_item file_item(uint64_t size, int64_t mtime, uint32_t type = OS_TYPE_FILE, const char* link = "") {
  mstat_item it;
  it.name = "f\\0\\0";
  it.type = type;
  it.size = size;
  it.mtime = mtime;
  it.link = link;
  return it;
}

constexpr uint32_t kLink = OS_TYPE_FILE | OS_TYPE_F_LINK;

TEST(SyncCompare, StatusLetters) {
  const char* expected[] = {"+", "+", "-", "P", "K", "L", "T", "H", "?", "?"};
  for (uint8_t s = 0; s < 10; ++s) {
    SCOPED_TRACE(s);
    EXPECT_STREQ(cdir_status_letter(s), expected[s]);
  }
}

TEST(SyncCompare, SizeDateRulesTable) {
  struct Case {
    const char* what;
    mstat_item src;
    mstat_item dst;
    int differs;
    uint8_t status;
  };
  const Case cases[] = {
      {"equal", file_item(10, 1000), file_item(10, 1000), 0, 0},
      {"2 s apart is equal", file_item(10, 1002), file_item(10, 1000), 0, 0},
      {"2 s apart the other way", file_item(10, 998), file_item(10, 1000), 0, 0},
      {"3 s apart differs", file_item(10, 1003), file_item(10, 1000), 1, CDIR_ST_TIME},
      {"3 s older differs", file_item(10, 997), file_item(10, 1000), 1, CDIR_ST_TIME},
      {"size differs", file_item(11, 1000), file_item(10, 1000), 1, CDIR_ST_SIZE},
      {"file vs link: link reason", file_item(1, 1000), file_item(1, 1000, kLink, "t"), 1, CDIR_ST_LINK},
      {"file vs FIFO: type reason", file_item(0, 1000), file_item(0, 1000, OS_TYPE_OTHER), 1, CDIR_ST_TYPE},
      {"links with other targets, same size and time",
       file_item(1, 1000, kLink, "a"), file_item(1, 1000, kLink, "b"), 0, 0},
      {"links of other sizes", file_item(1, 1000, kLink, "a"), file_item(2, 1000, kLink, "bb"), 1, CDIR_ST_SIZE},
      {"links 5 s apart", file_item(1, 1005, kLink, "a"), file_item(1, 1000, kLink, "a"), 1, CDIR_ST_TIME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    libcdir_ctx ctx;
    ctx.sub_mode = 5;
    mstat_item src = c.src;
    mstat_item dst = c.dst;
    dst.size = c.dst.size;
    int64_t dst_size = -1;
    EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &dst, &dst_size), c.differs);
    EXPECT_EQ(dst_size, static_cast<int64_t>(c.dst.size));
    EXPECT_EQ(cdir_item_status(src), c.status);
    EXPECT_EQ(cdir_item_status(dst), c.status);
  }
}

TEST(SyncCompare, OnlySizeDateSubModesCompare) {
  for (uint32_t sub : {2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
    SCOPED_TRACE(sub);
    libcdir_ctx ctx;
    ctx.sub_mode = sub;
    mstat_item src = file_item(10, 1000);
    mstat_item dst = file_item(10, 1000);
    int64_t dst_size = 0;
    EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &dst, &dst_size), (sub == 2 || sub == 5) ? 0 : 1);
    EXPECT_EQ(dst_size, 10);
  }
}

TEST(SyncCompare, HardLinks) {
  libcdir_ctx ctx;
  ctx.sub_mode = 5;
  mstat_item src = file_item(0, 1000);
  src.flags = MSTAT_F_HARDLINK;
  src.link = "d/first\\0\\0";
  mstat_item dst = src;
  int64_t dst_size = 0;
  EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &dst, &dst_size), 0) << "same target";

  dst.link = "d/other\\0\\0";
  EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &dst, &dst_size), 1) << "other target";

  mstat_item plain = file_item(0, 1000);
  EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &plain, &dst_size), 1) << "destination not a link";
  EXPECT_EQ(src.flags & MSTAT_F_HARDLINK, MSTAT_F_HARDLINK) << "the hard-link flag stays";
}

TEST(SyncCompare, StatusKeepsFlagByte) {
  mstat_item it;
  it.flags = MSTAT_F_HARDLINK;
  cdir_item_set_status(&it, CDIR_ST_TIME);
  EXPECT_EQ(it.flags, MSTAT_F_HARDLINK | CDIR_ST_TIME);
  EXPECT_EQ(cdir_item_status(it), CDIR_ST_TIME);
}

}  // namespace
