// Transfer of one file between two local trees: exact counters, metadata of
// a finished file, the temporary that replaces the old file only when
// complete (or, in place, the time of an interrupted copy), special entries,
// a link in the destination's way, a new file that appears only when
// complete, and the hard-link step with no placeholder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <string>

#include "../e2e/e2e_tree.h"
#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_copy_file.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_hlink.h"
#include "libcdir/endpoint_bfile.h"
#include "libpal/os/tmp_file.h"
#include "libpal/utils/thread_pool.h"
#include "librdir/rdir_opt.h"

#include "local_copy_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string zz(const std::string& p) { return p + std::string(2, '\0'); }

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct CopyFixture : LocalCopyFixture {

  // The list item of a local entry, as the enumerator would describe it.
  static mstat_item item_of(const fs::path& p) {
    struct stat sb {};
    EXPECT_EQ(lstat(p.c_str(), &sb), 0);
    mstat_item it;
    it.name = p.filename().string() + "\\0\\0";
    it.mode = sb.st_mode;
    it.uid = sb.st_uid;
    it.gid = sb.st_gid;
    it.size = static_cast<uint64_t>(sb.st_size);
    it.atime = sb.st_atime;
    it.mtime = sb.st_mtime;
    if (S_ISLNK(sb.st_mode)) {
      it.type = OS_TYPE_FILE | OS_TYPE_F_LINK;
      it.link = fs::read_symlink(p).string();
    } else if (S_ISREG(sb.st_mode)) {
      it.type = OS_TYPE_FILE;
    } else {
      it.type = OS_TYPE_OTHER;
    }
    return it;
  }

  static void set_mtime(const fs::path& p, int64_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }

  static struct stat lstat_of(const fs::path& p) {
    struct stat sb {};
    EXPECT_EQ(lstat(p.c_str(), &sb), 0) << p;
    return sb;
  }

  // Names of temporaries left in `dir`.
  static std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (os_tmp_name_is(e.path().filename().string())) out.push_back(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(CopyFixture, FullCopyCountsExactlyAndAppliesMetadata) {
  const std::string data = random_bytes(5 * 1024 * 1024 + 123, 1);
  std::ofstream(src / "big", std::ios::binary) << data;
  fs::permissions(src / "big", fs::perms(0640));
  set_mtime(src / "big", 1500000000);
  mstat_item st = item_of(src / "big");

  ASSERT_EQ(cdir_copy_sync_file2(&ctx, st, 0, zz(src / "big"), zz(dst / "big")), 0);
  EXPECT_EQ(read_all(dst / "big"), data);
  EXPECT_EQ(ctx.stat.total_read.load(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(ctx.stat.total_write.load(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(ctx.stat.total_open.load(), 1);
  struct stat sb = lstat_of(dst / "big");
  EXPECT_EQ(sb.st_mtime, 1500000000);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
}

TEST_F(CopyFixture, RateLimitedCopyUsesBlocksAndCountsExactly) {
  const std::string data = random_bytes(300000, 2);
  std::ofstream(src / "f", std::ios::binary) << data;
  ctx.max_rate = int64_t{1} << 40;  // limited, never reached: copies in `bs` pieces
  ASSERT_EQ(cdir_copy_sync_file2(&ctx, item_of(src / "f"), 0, zz(src / "f"), zz(dst / "f")), 0);
  EXPECT_EQ(read_all(dst / "f"), data);
  EXPECT_EQ(ctx.stat.total_write.load(), 300000);
  EXPECT_EQ(ctx.stat.total_read.load(), 300000);
}

// The old file is replaced, not rewritten: a new inode with the new
// content and metadata, the old file's user xattrs kept, no temporary left.
TEST_F(CopyFixture, FullCopyReplacesTheOldFileWhenComplete) {
  const std::string data = random_bytes(700000, 4);
  std::ofstream(src / "f", std::ios::binary) << data;
  fs::permissions(src / "f", fs::perms(0604));
  set_mtime(src / "f", 1500000000);
  std::ofstream(dst / "f") << "old and longer than nothing";
  ASSERT_EQ(setxattr((dst / "f").c_str(), "user.tag", "kept", 4, 0), 0);
  const ino_t old_ino = lstat_of(dst / "f").st_ino;
  ASSERT_EQ(cdir_copy_sync_file2(&ctx, item_of(src / "f"), 0, zz(src / "f"), zz(dst / "f")), 0);
  EXPECT_EQ(read_all(dst / "f"), data);
  struct stat sb = lstat_of(dst / "f");
  EXPECT_NE(sb.st_ino, old_ino);
  EXPECT_EQ(sb.st_mode & 07777, 0604u);
  EXPECT_EQ(sb.st_mtime, 1500000000);
  char value[8] = {};
  EXPECT_EQ(getxattr((dst / "f").c_str(), "user.tag", value, sizeof value), 4);
  EXPECT_EQ(std::string(value, 4), "kept");
  EXPECT_TRUE(temporaries(dst).empty());
  EXPECT_EQ(ctx.stat.total_open.load(), 1);
}

// With hard links kept, a file that shares its inode with another name gets
// a file of its own even with flag inplace: the other name, which the
// source may no longer link to it, keeps its content (the hard-link step
// links the names that still belong).
TEST_F(CopyFixture, FileOfALinkGroupLeavesItsOtherNamesAlone) {
  std::ofstream(src / "f", std::ios::binary) << "new content";
  ctx.i_enum_flag = RDIR_F_HARDLINKS;
  for (uint8_t inplace : {0, 1}) {
    SCOPED_TRACE(inplace);
    fs::remove(dst / "g");
    std::ofstream(dst / "f") << "old";
    fs::create_hard_link(dst / "f", dst / "g");
    ctx.inplace = inplace;
    ASSERT_EQ(cdir_copy_sync_file2(&ctx, item_of(src / "f"), 0, zz(src / "f"), zz(dst / "f")), 0);
    EXPECT_EQ(read_all(dst / "f"), "new content");
    EXPECT_EQ(read_all(dst / "g"), "old");
    EXPECT_NE(lstat_of(dst / "f").st_ino, lstat_of(dst / "g").st_ino);
  }
}

// A copy stopped half way leaves the old file as it was. Its temporary is
// removed, but for a big file (more than kPartialMinBlocks blocks): that
// one's partial temporary stays for the next run to resume from.
TEST_F(CopyFixture, InterruptedCopyLeavesTheOldFileAndOnlyABigFilesPartial) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big" : "small");
    for (const std::string& t : temporaries(dst)) fs::remove(dst / t);
    std::ofstream(src / "f", std::ios::binary) << random_bytes(big ? 1 << 20 : 3 * 65536, 5);
    std::ofstream(dst / "f") << "old";
    set_mtime(dst / "f", 1400000000);
    ctx.max_rate = int64_t{1} << 40;  // copies in `bs` pieces, sees the stop
    ctx.user_stop.store(1);
    ctx.stat.total_write.store(0);
    ASSERT_EQ(cdir_copy_sync_file2(&ctx, item_of(src / "f"), 0, zz(src / "f"), zz(dst / "f")), 0);
    EXPECT_EQ(read_all(dst / "f"), "old");
    EXPECT_EQ(lstat_of(dst / "f").st_mtime, 1400000000);
    const std::vector<std::string> left = temporaries(dst);
    if (big) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(os_tmp_partial_name_is(left[0])) << left[0];
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(dst / left[0])), ctx.stat.total_write.load());
    } else {
      EXPECT_TRUE(left.empty());
    }
    EXPECT_EQ(ctx.stat.total_open.load(), 0);
    EXPECT_GT(ctx.stat.total_write.load(), 0) << "the copy had started";
  }
}

// Block repair through the handles: the temporary starts as a copy of the
// old file, only the differing block is written into it, and it replaces
// the old file with the metadata; a stopped repair leaves the old file.
TEST_F(CopyFixture, BlockRepairGoesThroughATemporary) {
  ctx.mode = LIBCDIR_MODE_SYNC;
  ctx.sync_bs = 4096;
  ctx.sync_big_bs = 16384;
  ctx.sync_cal_timeout = 30000;
  thread_pool_param pp;
  pp.name = "cdir_thread_pool";
  ctx.pool.reset(thread_pool_init(pp));
  ASSERT_NE(ctx.pool, nullptr);
  errp e1, e2;
  ctx.src.bfile.reset(vbfile_init(&ctx, src.c_str(), &e1));
  ctx.dst.bfile.reset(vbfile_init(&ctx, dst.c_str(), &e2));
  ASSERT_NE(ctx.src.bfile, nullptr);
  ASSERT_NE(ctx.dst.bfile, nullptr);

  const std::string old_data = random_bytes(10 * 16384, 6);
  std::string data = old_data;
  data[3 * 16384 + 5] ^= 0x5a;
  std::ofstream(src / "f", std::ios::binary) << data;
  set_mtime(src / "f", 1500000000);
  std::ofstream(dst / "f", std::ios::binary) << old_data;
  ASSERT_EQ(setxattr((dst / "f").c_str(), "user.tag", "kept", 4, 0), 0);
  const ino_t old_ino = lstat_of(dst / "f").st_ino;

  ctx.user_stop.store(1);
  ASSERT_EQ(cdir_copy_sync_file2(&ctx, item_of(src / "f"), static_cast<int64_t>(old_data.size()), zz(src / "f"),
                                 zz(dst / "f")),
            0);
  EXPECT_EQ(read_all(dst / "f"), old_data);
  EXPECT_EQ(lstat_of(dst / "f").st_ino, old_ino);
  EXPECT_TRUE(temporaries(dst).empty());

  ctx.user_stop.store(0);
  ASSERT_EQ(cdir_copy_sync_file2(&ctx, item_of(src / "f"), static_cast<int64_t>(old_data.size()), zz(src / "f"),
                                 zz(dst / "f")),
            0);
  EXPECT_EQ(read_all(dst / "f"), data);
  struct stat sb = lstat_of(dst / "f");
  EXPECT_NE(sb.st_ino, old_ino);
  EXPECT_EQ(sb.st_mtime, 1500000000);
  EXPECT_EQ(ctx.stat.total_write.load(), 4096);
  EXPECT_EQ(getxattr((dst / "f").c_str(), "user.tag", nullptr, 0), 4);
  EXPECT_TRUE(temporaries(dst).empty());
  EXPECT_EQ(ctx.stat.total_open.load(), 1);

  // Only the time changed: the file is found equal, never copied, and keeps
  // its inode; it gets the new time.
  const ino_t repaired_ino = sb.st_ino;
  set_mtime(src / "f", 1500000100);
  ASSERT_EQ(cdir_copy_sync_file2(&ctx, item_of(src / "f"), static_cast<int64_t>(data.size()), zz(src / "f"),
                                 zz(dst / "f")),
            0);
  sb = lstat_of(dst / "f");
  EXPECT_EQ(sb.st_ino, repaired_ino);
  EXPECT_EQ(sb.st_mtime, 1500000100);
  EXPECT_EQ(read_all(dst / "f"), data);
  EXPECT_EQ(ctx.stat.total_write.load(), 4096) << "nothing more written";
  EXPECT_TRUE(temporaries(dst).empty());
}

// With flag inplace a copy stopped half way must not look finished to the
// next size/date comparison: its time stays at least 3 seconds away from
// the source's, also when the source was written just now.
TEST_F(CopyFixture, InterruptedCopyInPlaceKeepsATimeTheNextSyncRepairs) {
  ctx.inplace = 1;
  for (int64_t src_time : {static_cast<int64_t>(time(nullptr)), int64_t{1400000000}}) {
    SCOPED_TRACE(src_time);
    const std::string data = random_bytes(1 << 20, 3);
    std::ofstream(src / "f", std::ios::binary) << data;
    set_mtime(src / "f", src_time);
    ctx.max_rate = int64_t{1} << 40;
    ctx.user_stop.store(1);
    ctx.stat.total_open = 0;
    ctx.stat.total_write = 0;
    ASSERT_EQ(cdir_copy_sync_file2(&ctx, item_of(src / "f"), 0, zz(src / "f"), zz(dst / "f")), 0);
    struct stat sb = lstat_of(dst / "f");
    EXPECT_LT(sb.st_size, static_cast<off_t>(data.size()));
    EXPECT_EQ(ctx.stat.total_write.load(), sb.st_size);
    EXPECT_EQ(ctx.stat.total_open.load(), 0);
    EXPECT_GE(std::llabs(static_cast<long long>(sb.st_mtime) - src_time), 3);
    ctx.user_stop.store(0);
  }
}

// A file the destination lacked when it was listed: written without a
// name and linked under it when complete; a stopped copy leaves nothing.
TEST_F(CopyFixture, NewFileAppearsOnlyWhenComplete) {
  // Not a big file: a big one goes through its partial temporary.
  const std::string data = random_bytes(4 * 65536, 6);
  std::ofstream(src / "f", std::ios::binary) << data;
  fs::permissions(src / "f", fs::perms(0640));
  set_mtime(src / "f", 1500000000);
  const mstat_item st = item_of(src / "f");
  std::vector<cdir_copy_job> jobs{cdir_copy_job{&st, 0, true, zz(src / "f"), zz(dst / "f")}};

  // At 128 KiB/s the copy takes two seconds: it is stopped a little way in.
  ctx.max_rate = int64_t{1} << 17;
  ctx.rate.set_limit(ctx.max_rate);
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.user_stop.store(1);
  });
  cdir_copy_sync_jobs(&ctx, &jobs);
  stopper.join();
  EXPECT_TRUE(fs::is_empty(dst)) << "a stopped copy left something";
  EXPECT_GT(ctx.stat.total_write.load(), 0) << "the copy had started";
  EXPECT_EQ(ctx.stat.total_open.load(), 0);

  ctx.user_stop.store(0);
  ctx.max_rate = 0;
  ctx.rate.set_limit(0);
  cdir_copy_sync_jobs(&ctx, &jobs);
  EXPECT_EQ(read_all(dst / "f"), data);
  const struct stat sb = lstat_of(dst / "f");
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  EXPECT_EQ(sb.st_mtime, 1500000000);
  EXPECT_EQ(sb.st_nlink, 1u);
  EXPECT_TRUE(temporaries(dst).empty());
  EXPECT_EQ(ctx.stat.total_open.load(), 1);
}

// A name taken since the listing said it was free: a file or a link there
// is replaced as for any copy (the link not followed), a directory is left
// as it is and counted.
TEST_F(CopyFixture, NewFileWhoseNameWasTakenMeanwhile) {
  std::ofstream(fs::path(tmp.path()) / "outside") << "keep me";
  std::ofstream(src / "f", std::ios::binary) << "new content";
  set_mtime(src / "f", 1500000000);
  const mstat_item st = item_of(src / "f");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool replaced;
  };
  const std::vector<Case> cases{
      {"file", [](const fs::path& p) { std::ofstream(p) << "old"; }, true},
      {"link", [&](const fs::path& p) { fs::create_symlink(fs::path(tmp.path()) / "outside", p); }, true},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dst / c.what;
    c.make(target);
    const int64_t failed_before = ctx.stat.group[CDIR_STAT_PLAIN].o_fail_count.load();
    std::vector<cdir_copy_job> jobs{cdir_copy_job{&st, 0, true, zz(src / "f"), zz(target)}};
    cdir_copy_sync_jobs(&ctx, &jobs);
    if (c.replaced) {
      EXPECT_FALSE(fs::is_symlink(target));
      EXPECT_EQ(read_all(target), "new content");
      EXPECT_EQ(lstat_of(target).st_mtime, 1500000000);
    } else {
      EXPECT_TRUE(fs::is_directory(target));
      EXPECT_EQ(ctx.stat.group[CDIR_STAT_PLAIN].o_fail_count.load(), failed_before + 1);
    }
  }
  EXPECT_EQ(read_all(fs::path(tmp.path()) / "outside"), "keep me");
  EXPECT_TRUE(temporaries(dst).empty());
}

TEST_F(CopyFixture, LinkInTheWayIsReplacedNotFollowed) {
  std::ofstream(fs::path(tmp.path()) / "outside") << "keep me";
  fs::create_symlink(fs::path(tmp.path()) / "outside", dst / "f");
  std::ofstream(src / "f") << "new content";
  ASSERT_EQ(cdir_copy_sync_file2(&ctx, item_of(src / "f"), 0, zz(src / "f"), zz(dst / "f")), 0);
  EXPECT_FALSE(fs::is_symlink(dst / "f"));
  EXPECT_EQ(read_all(dst / "f"), "new content");
  EXPECT_EQ(read_all(fs::path(tmp.path()) / "outside"), "keep me");
}

TEST_F(CopyFixture, SpecialEntriesAreRecreated) {
  fs::create_symlink("missing/target", src / "dangling");
  fs::create_symlink("..", src / "dirlink");
  ASSERT_EQ(mkfifo((src / "fifo").c_str(), 0620), 0);
  ASSERT_EQ(chmod((src / "fifo").c_str(), 0620), 0);  // past the umask
  std::ofstream(src / "empty").close();
  set_mtime(src / "fifo", 1300000000);
  set_mtime(src / "dangling", 1300000001);
  for (const char* name : {"dangling", "dirlink", "fifo", "empty"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(cdir_copy_sync_file2(&ctx, item_of(src / name), 0, zz(src / name), zz(dst / name)), 0);
  }
  EXPECT_EQ(fs::read_symlink(dst / "dangling"), "missing/target");
  EXPECT_EQ(fs::read_symlink(dst / "dirlink"), "..");
  EXPECT_EQ(lstat_of(dst / "dangling").st_mtime, 1300000001);
  struct stat fifo = lstat_of(dst / "fifo");
  EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
  EXPECT_EQ(fifo.st_mode & 07777, 0620u);
  EXPECT_EQ(fifo.st_mtime, 1300000000);
  EXPECT_TRUE(fs::is_regular_file(dst / "empty"));
  EXPECT_EQ(ctx.stat.total_read.load(), 0) << "nothing of these is read";
  EXPECT_EQ(ctx.stat.group[CDIR_STAT_PLAIN].o_fail_count.load(), 0);
}

// A comparing mode links without a placeholder: the absent path is not a
// failed deletion.
TEST_F(CopyFixture, HardLinkWithoutPlaceholderIsNoFailure) {
  std::ofstream(dst / "first") << "data";
  fs::create_directories(dst / "sub");
  ctx.dst.root = dst.string();
  rdir_stat rec;
  rec.odir = (dst / "sub").string();
  cdir_hlink_map map{{"second\\0\\0", "first\\0\\0"}};
  EXPECT_EQ(w_hardlink_list_deal(&ctx, &rec, map), 0);
  EXPECT_EQ(lstat_of(dst / "sub" / "second").st_ino, lstat_of(dst / "first").st_ino);
  EXPECT_EQ(ctx.stat.group[CDIR_STAT_PLAIN].del_fail_count.load(), 0);
  EXPECT_EQ(ctx.stat.group[CDIR_STAT_PLAIN].o_fail_count.load(), 0);
  EXPECT_EQ(ctx.last_verr.load(), 0);

  // A placeholder in the way is replaced by the link.
  std::ofstream(dst / "sub" / "third") << "placeholder";
  map = {{"third\\0\\0", "first\\0\\0"}};
  EXPECT_EQ(w_hardlink_list_deal(&ctx, &rec, map), 0);
  EXPECT_EQ(lstat_of(dst / "sub" / "third").st_ino, lstat_of(dst / "first").st_ino);

  // A dry run links nothing.
  ctx.trace = LIBCDIR_TRACE_DRY_RUN;
  map = {{"fourth\\0\\0", "first\\0\\0"}};
  EXPECT_EQ(w_hardlink_list_deal(&ctx, &rec, map), 0);
  EXPECT_FALSE(fs::exists(dst / "sub" / "fourth"));
}

}  // namespace
