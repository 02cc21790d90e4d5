// The entry comparison of the sync: status letters, the 3-second time rule,
// type and link reasons, hard links, the rules of each sub-mode, and what a
// metadata-only update finds to change.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_sync.h"
#include "libcdir/cdir_sync_meta.h"
#include "libcdir/cdir_time_window.h"
#include "libpal/os/entry.h"
#include "libpal/os/listdir.h"

namespace {

// The defaults give a plain file; mode, owner, group and flags stay as mstat_item sets them, and a
// test fills them in where it needs them.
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
  const char* expected[] = {"+", "+", "-", "P", "K", "L", "T", "H", "M", "X", "C", "?"};
  for (uint8_t s = 0; s < 12; ++s) {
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
  // The time limit works in both directions: 1002 against 1000 is 2 s and equal, 1003 or 997 is 3
  // s and differs. Rows about type and link targets keep size and time the same, so nothing else
  // can give the reason. Where links differ in both size and target, as "a" and "bb", the size is
  // the reason reported.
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
       file_item(1, 1000, kLink, "a"), file_item(1, 1000, kLink, "b"), 1, CDIR_ST_LINK},
      {"links with one target", file_item(1, 1001, kLink, "a"), file_item(1, 1000, kLink, "a"), 0, 0},
      {"links of other sizes", file_item(1, 1000, kLink, "a"), file_item(2, 1000, kLink, "bb"), 1, CDIR_ST_SIZE},
      {"links 5 s apart", file_item(1, 1005, kLink, "a"), file_item(1, 1000, kLink, "a"), 1, CDIR_ST_TIME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    libcdir_ctx ctx;
    ctx.sub_mode = LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE;
    // Copies, because the comparison writes its reason into both items and the table is const.
    mstat_item src = c.src;
    mstat_item dst = c.dst;
    dst.size = c.dst.size;
    // No row has this size, so the check below shows that the call sets it, for equal files too.
    int64_t dst_size = -1;
    EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &dst, &dst_size), c.differs);
    EXPECT_EQ(dst_size, static_cast<int64_t>(c.dst.size));
    EXPECT_EQ(cdir_item_status(src), c.status);
    EXPECT_EQ(cdir_item_status(dst), c.status);
  }
}

// The time window: 0 (file systems with fine times) takes any whole-second
// difference for a change; 2 (coarse times) the stated 3 seconds. copy_newer
// and hard-link peers follow the same window.
TEST(SyncCompare, TimeWindowDecidesWhichTimesAreEqual) {
  struct Case {
    const char* what;
    int64_t window;
    uint32_t sub;
    int64_t src_time;
    int differs;
  };
  const Case cases[] = {
      {"exact: same second", 0, LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE, 1000, 0},
      {"exact: 1 s later", 0, LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE, 1001, 1},
      {"exact: 1 s earlier", 0, LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE, 999, 1},
      {"coarse: 2 s later", 2, LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE, 1002, 0},
      {"coarse: 3 s later", 2, LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE, 1003, 1},
      {"exact: copy_newer 1 s newer", 0, LIBCDIR_SUB_COPY_NEWER, 1001, 1},
      {"coarse: copy_newer 2 s newer", 2, LIBCDIR_SUB_COPY_NEWER, 1002, 0},
      {"exact: copy_diff_size_date 1 s", 0, LIBCDIR_SUB_COPY_DIFF_SIZE_DATE, 1001, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    libcdir_ctx ctx;
    ctx.sub_mode = c.sub;
    ctx.time_window = c.window;
    mstat_item src = file_item(10, c.src_time);
    mstat_item dst = file_item(10, 1000);
    int64_t dst_size = 0;
    EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &dst, &dst_size), c.differs);
    EXPECT_EQ(cdir_item_status(src), c.differs != 0 ? CDIR_ST_TIME : 0);
  }
  libcdir_ctx ctx;
  ctx.sub_mode = LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE;
  ctx.time_window = 0;
  mstat_item src = file_item(0, 1001, OS_TYPE_FILE, "t\\0\\0");
  mstat_item dst = file_item(0, 1000, OS_TYPE_FILE, "t\\0\\0");
  src.flags = dst.flags = MSTAT_F_HARDLINK;
  int64_t dst_size = 0;
  EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &dst, &dst_size), 1) << "a peer 1 s off is not current";
}

// The window a run takes: the one named, else the coarse one when either
// side's file system keeps coarse times (statfs type names, any case).
TEST(SyncCompare, TimeWindowChoice) {
  struct Case {
    int32_t named;
    const char* src_fs;
    const char* dst_fs;
    int64_t window;
  };
  const Case cases[] = {
      {-1, "EXT4", "EXT4", 0},        {-1, "TMPFS", "BTRFS", 0},      {-1, "EXT4", "vfat", kCoarseTimeWindow},
      {-1, "MSDOS", "EXT4", kCoarseTimeWindow}, {-1, "EXT4", "exfat", kCoarseTimeWindow},
      {-1, "SMB", "EXT4", kCoarseTimeWindow},   {-1, "EXT4", "CIFS", kCoarseTimeWindow},
      {-1, "smb2", "EXT4", kCoarseTimeWindow},  {-1, "ntfs", "EXT4", kCoarseTimeWindow},
      {-1, "EXT4", "VMHGFS-FUSE", kCoarseTimeWindow}, {-1, "", "UNKOWN", 0},
      {0, "vfat", "vfat", 0},         {5, "EXT4", "EXT4", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.src_fs) + " / " + c.dst_fs + " named " + std::to_string(c.named));
    EXPECT_EQ(cdir_time_window_choose(c.named, c.src_fs, c.dst_fs), c.window);
  }
}

// Equal files: kept by the comparing copy modes and the sync modes (the
// content modes then compare the bytes: cdir_detail_differs), transferred
// by copy_overwrite.
TEST(SyncCompare, WhatEachSubModeDoesWithAnEqualFile) {
  struct Case {
    uint32_t sub;
    int differs;
  };
  const Case cases[] = {
      {LIBCDIR_SUB_COPY_DIFF_SIZE_DATE, 0}, {LIBCDIR_SUB_COPY_NEWER, 0},
      {LIBCDIR_SUB_COPY_OVERWRITE, 1},      {LIBCDIR_SUB_COPY_NO_OVERWRITE, 0},
      {LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE, 0}, {LIBCDIR_SUB_SYNC_BIN, 0},
      {LIBCDIR_SUB_SYNC_HASH, 0},           {LIBCDIR_SUB_SYNC_RSYNC, 0},
      {LIBCDIR_SUB_SYNC_AUTO_HASH_RSYNC, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    libcdir_ctx ctx;
    ctx.sub_mode = c.sub;
    mstat_item src = file_item(10, 1000);
    mstat_item dst = file_item(10, 1000);
    int64_t dst_size = 0;
    EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &dst, &dst_size), c.differs);
    EXPECT_EQ(dst_size, 10);
  }
}

// copy_newer replaces only a destination 3 seconds or more older than its
// source; copy_no_overwrite replaces nothing, whatever differs.
TEST(SyncCompare, NewerAndNoOverwriteRules) {
  struct Case {
    const char* what;
    uint32_t sub;
    mstat_item src;
    mstat_item dst;
    int differs;
    uint8_t status;
  };
  // The newer rule looks at one direction of time and not at size: 1003 - 1000 = 3 replaces, 1002
  // - 1000 = 2 does not, and a source of 900 is kept out even with size 99 against 10.
  const Case cases[] = {
      {"newer: source 3 s newer", LIBCDIR_SUB_COPY_NEWER, file_item(10, 1003), file_item(10, 1000), 1, CDIR_ST_TIME},
      {"newer: source 2 s newer", LIBCDIR_SUB_COPY_NEWER, file_item(10, 1002), file_item(10, 1000), 0, 0},
      {"newer: source older", LIBCDIR_SUB_COPY_NEWER, file_item(10, 900), file_item(10, 1000), 0, 0},
      {"newer: older source of another size", LIBCDIR_SUB_COPY_NEWER, file_item(99, 900), file_item(10, 1000), 0, 0},
      {"no overwrite: other size and time", LIBCDIR_SUB_COPY_NO_OVERWRITE, file_item(99, 2000), file_item(10, 1000), 0,
       0},
      {"no overwrite: other kind", LIBCDIR_SUB_COPY_NO_OVERWRITE, file_item(1, 2000), file_item(1, 1000, kLink, "t"),
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    libcdir_ctx ctx;
    ctx.sub_mode = c.sub;
    mstat_item src = c.src;
    mstat_item dst = c.dst;
    int64_t dst_size = 0;
    EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &dst, &dst_size), c.differs);
    // A file left alone carries no reason, so the status is 0 even where size or time differ.
    EXPECT_EQ(cdir_item_status(src), c.status);
  }
}

// What a metadata-only update would change on a local POSIX destination:
// the mode (never of a link), the owner when running as root (and the mode
// with it, as a new owner clears the set-ID bits); nothing for hard-link
// names. A remote destination is judged the same way when its daemon runs
// as root; one that does not keeps its own owner, so owners are not
// compared there (modes still are).
TEST(SyncCompare, MetaDiffersTable) {
  ASSERT_EQ(geteuid(), 0u) << "the owner rules are those of root";
  auto item = [](uint32_t type, uint32_t mode, uint32_t uid, uint32_t gid) {
    mstat_item it = file_item(1, 1000, type, (type & OS_TYPE_F_LINK) != 0 ? "t" : "");
    it.mode = mode;
    it.uid = uid;
    it.gid = gid;
    return it;
  };
  struct Case {
    const char* what;
    mstat_item src;
    mstat_item dst;
    uint32_t direction;
    uint32_t parts;
    uint8_t daemon_root = 1;  // a remote destination's daemon runs as root
  };
  const Case cases[] = {
      {"equal", item(OS_TYPE_FILE, 0100644, 1, 1), item(OS_TYPE_FILE, 0100644, 1, 1), CDIR_DIR_L2L, 0},
      {"mode", item(OS_TYPE_FILE, 0100600, 1, 1), item(OS_TYPE_FILE, 0100644, 1, 1), CDIR_DIR_L2L, OS_META_MODE},
      {"directory mode", item(OS_TYPE_DIR, 040700, 1, 1), item(OS_TYPE_DIR, 040755, 1, 1), CDIR_DIR_L2L,
       OS_META_MODE},
      {"group", item(OS_TYPE_FILE, 0100644, 1, 2), item(OS_TYPE_FILE, 0100644, 1, 1), CDIR_DIR_L2L,
       OS_META_OWNER | OS_META_MODE},
      {"link owner", item(kLink, 0120777, 5, 5), item(kLink, 0120777, 1, 1), CDIR_DIR_L2L, OS_META_OWNER},
      {"link mode is ignored", item(kLink, 0120700, 1, 1), item(kLink, 0120777, 1, 1), CDIR_DIR_L2L, 0},
      {"remote destination", item(OS_TYPE_FILE, 0100600, 1, 1), item(OS_TYPE_FILE, 0100644, 1, 1), CDIR_DIR_L2R,
       OS_META_MODE},
      {"remote owner", item(OS_TYPE_FILE, 0100644, 5, 5), item(OS_TYPE_FILE, 0100644, 1, 1), CDIR_DIR_R2R,
       OS_META_OWNER | OS_META_MODE},
      {"unprivileged daemon: owner", item(OS_TYPE_FILE, 0100644, 5, 5), item(OS_TYPE_FILE, 0100644, 1, 1),
       CDIR_DIR_L2R, 0, 0},
      {"unprivileged daemon: mode", item(OS_TYPE_DIR, 040555, 5, 5), item(OS_TYPE_DIR, 040755, 1, 1), CDIR_DIR_L2R,
       OS_META_MODE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    libcdir_ctx ctx;
    ctx.sub_mode = LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE;
    ctx.dst_posix = 1;
    ctx.direction = c.direction;
    ctx.dst.is_local = (c.direction & CDIR_DIR_L2R) == 0 ? 1 : 0;
    ctx.dst.owners = c.daemon_root;
    EXPECT_EQ(cdir_meta_differs(&ctx, c.src, c.dst), c.parts);
  }
  libcdir_ctx ctx;
  ctx.dst_posix = 1;
  mstat_item hard = item(OS_TYPE_FILE, 0100600, 1, 1);
  hard.flags = MSTAT_F_HARDLINK;
  mstat_item linked = item(OS_TYPE_FILE, 0100644, 1, 1);
  linked.flags = MSTAT_F_HARDLINK;
  EXPECT_EQ(cdir_meta_differs(&ctx, hard, linked), 0u) << "hard-link name: the group's file carries the mode";
  // A name a mode kept as a file of its own (not newer) follows its source.
  EXPECT_EQ(cdir_meta_differs(&ctx, hard, item(OS_TYPE_FILE, 0100644, 1, 1)), OS_META_MODE) << "kept apart";
}

TEST(SyncCompare, HardLinks) {
  libcdir_ctx ctx;
  ctx.sub_mode = LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE;
  mstat_item src = file_item(0, 1000);
  src.flags = MSTAT_F_HARDLINK;
  src.link = "d/first\\0\\0";
  // Copies flag, target, size and time, so the pair starts out equal.
  mstat_item dst = src;
  int64_t dst_size = 0;
  EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &dst, &dst_size), 0) << "same target";

  // A peer left on the old inode when its first path was written anew.
  mstat_item stale = src;
  stale.size = src.size + 1;
  EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &stale, &dst_size), 1) << "same target, other size";
  stale = src;
  stale.mtime = src.mtime - 100;
  EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &stale, &dst_size), 1) << "same target, older time";

  // Size and time of dst are still those of src; the target name alone decides here.
  dst.link = "d/other\\0\\0";
  EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &dst, &dst_size), 1) << "other target";

  mstat_item plain = file_item(0, 1000);
  EXPECT_EQ(cdir_file_differs(&ctx, "/s/f", &src, &plain, &dst_size), 1) << "destination not a link";
  // By now src has been through five comparisons, which store their reason in the same field as
  // this flag.
  EXPECT_EQ(src.flags & MSTAT_F_HARDLINK, MSTAT_F_HARDLINK) << "the hard-link flag stays";
}

// Status and flags share one field, so setting the status must leave the other bits alone and
// reading it must mask them out.
TEST(SyncCompare, StatusKeepsFlagByte) {
  mstat_item it;
  it.flags = MSTAT_F_HARDLINK;
  cdir_item_set_status(&it, CDIR_ST_TIME);
  EXPECT_EQ(it.flags, MSTAT_F_HARDLINK | CDIR_ST_TIME);
  EXPECT_EQ(cdir_item_status(it), CDIR_ST_TIME);
}

}  // namespace
