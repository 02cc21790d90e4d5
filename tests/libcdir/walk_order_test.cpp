// The walk on real trees: the commands it posts and their order in list,
// copy and sync modes, the listing the list handlers write, its counters,
// and both ways of reading (directory by directory, and the recursive
// stream gathered by the collector thread).
#include <sys/xattr.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "walk_test_util.h"

namespace {

using e2e::TempDir;
using walktest::Cmd;
using walktest::WalkRun;

class WalkModes : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Reading, WalkModes, ::testing::Values(0u, RDIR_F_RECURSIVE),
                         [](const auto& info) { return info.param ? "recursive" : "single"; });

// root/{a/{c/, f2}, b/{f3}, m.txt, z.txt, link -> a}
void make_order_tree(const std::string& r) {
  std::filesystem::create_directories(r + "/a/c");
  std::filesystem::create_directories(r + "/b");
  e2e::write_file(r + "/a/f2", "22");
  e2e::write_file(r + "/b/f3", "333");
  e2e::write_file(r + "/m.txt", "m");
  e2e::write_file(r + "/z.txt", "zzzz");
  std::filesystem::create_symlink("a", r + "/link");
}

TEST_P(WalkModes, ListCommandsComeLevelByLevelSubdirectoriesFirst) {
  TempDir t;
  const std::string r = t.path();
  make_order_tree(r);
  WalkRun run(LIBCDIR_MODE_LS, r, GetParam());
  ASSERT_EQ(run.walk(), 0);
  const std::vector<Cmd> want = {
      {CMD_DIR_ENTERED, r + "/a", r + "/a", "", 0},
      {CMD_DIR_ENTERED, r + "/b", r + "/b", "", 0},
      {CMD_FILES, "", r, "", 1},
      {CMD_DIR_ENTERED, r + "/a/c", r + "/a/c", "", 0},
      {CMD_FILES, "", r + "/a", "", 0},
      {CMD_FILES, "", r + "/b", "", 0},
  };
  EXPECT_EQ(run.cmds(), want);
  EXPECT_EQ(run.output(), r + "/a/\n" + r + "/b/\n" + r + "/link -> a [link]\n" + r +
                              "/m.txt\n" + r + "/z.txt\n" + r + "/a/c/\n" + r + "/a/f2\n" + r +
                              "/b/f3\n");
  const libcdir_ctx& c = run.ctx();
  EXPECT_EQ(c.stat.enum_dir_count.load(), 3);
  EXPECT_EQ(c.stat.group[CDIR_STAT_PLAIN].enum_count.load(), 5);
  EXPECT_EQ(c.stat.group[CDIR_STAT_PLAIN].enum_size.load(), 2 + 3 + 1 + 4);  // links count 0
  EXPECT_EQ(c.stat.total_size.load(), 10);
  EXPECT_EQ(c.stat.open_dir_fail_count.load(), 0);
}

TEST_P(WalkModes, CopyWithoutDestinationListingCreatesDirectoriesAndFinishesEach) {
  TempDir t;
  const std::string r = t.path();
  make_order_tree(r);
  const std::string d = "/dst";  // only named: the commands are recorded, not run
  WalkRun run(LIBCDIR_MODE_COPY, r, GetParam(), d);
  ASSERT_EQ(run.walk(), 0);
  const std::vector<Cmd> want = {
      {CMD_MKDIRS, "", r, d, 1},
      {CMD_DIR_ENTERED, r + "/a", r + "/a", d + "/a", 0},
      {CMD_DIR_ENTERED, r + "/b", r + "/b", d + "/b", 0},
      {CMD_FILES, "", r, d, 1},
      {CMD_DIR_DONE, d, r, d, 1},
      {CMD_MKDIRS, "", r + "/a", d + "/a", 0},
      {CMD_DIR_ENTERED, r + "/a/c", r + "/a/c", d + "/a/c", 0},
      {CMD_FILES, "", r + "/a", d + "/a", 0},
      {CMD_DIR_DONE, d + "/a", r + "/a", d + "/a", 0},
      {CMD_FILES, "", r + "/b", d + "/b", 0},
      {CMD_DIR_DONE, d + "/b", r + "/b", d + "/b", 0},
      {CMD_DIR_DONE, d + "/a/c", r + "/a/c", d + "/a/c", 0},
  };
  EXPECT_EQ(run.cmds(), want);
}

TEST_P(WalkModes, SyncPairsExistingDestinationDirectoriesOnly) {
  TempDir s;
  TempDir d;
  const std::string r = s.path();
  const std::string o = d.path();
  make_order_tree(r);
  std::filesystem::create_directories(o + "/a");
  std::filesystem::create_directories(o + "/q");
  e2e::write_file(o + "/b", "b is a file here");
  WalkRun run(LIBCDIR_MODE_SYNC, r, GetParam(), o, true);
  ASSERT_EQ(run.walk(), 0);
  const std::vector<Cmd> want = {
      {CMD_DIR_PAIR, "", r, o, 1},
      {CMD_DIR_ENTERED, r + "/a", r + "/a", o + "/a", 1},
      {CMD_DIR_ENTERED, r + "/b", r + "/b", o + "/b", 0},  // a file in the destination
      {CMD_FILES, "", r, o, 1},
      {CMD_DIR_DONE, o, r, o, 1},
      {CMD_DIR_PAIR, "", r + "/a", o + "/a", 1},
      {CMD_DIR_ENTERED, r + "/a/c", r + "/a/c", o + "/a/c", 0},
      {CMD_FILES, "", r + "/a", o + "/a", 1},
      {CMD_DIR_DONE, o + "/a", r + "/a", o + "/a", 1},
      {CMD_FILES, "", r + "/b", o + "/b", 0},
      {CMD_DIR_DONE, o + "/b", r + "/b", o + "/b", 0},
      {CMD_DIR_DONE, o + "/a/c", r + "/a/c", o + "/a/c", 0},
  };
  EXPECT_EQ(run.cmds(), want);
}

TEST_P(WalkModes, EmptyTreeListsNothingAndCopyOnlyFinishesTheRoot) {
  TempDir t;
  WalkRun ls(LIBCDIR_MODE_LS, t.path(), GetParam());
  ASSERT_EQ(ls.walk(), 0);
  EXPECT_TRUE(ls.cmds().empty());
  EXPECT_EQ(ls.output(), "");

  WalkRun cp(LIBCDIR_MODE_COPY, t.path(), GetParam(), "/dst");
  ASSERT_EQ(cp.walk(), 0);
  EXPECT_EQ(cp.cmds(), (std::vector<Cmd>{{CMD_DIR_DONE, "/dst", t.path(), "/dst", 1}}));
}

TEST_P(WalkModes, SmallTreeMatchesTheIndependentListing) {
  TempDir t;
  e2e::make_small_tree(t.path());
  WalkRun run(LIBCDIR_MODE_LS, t.path(), GetParam());
  ASSERT_EQ(run.walk(), 0);
  EXPECT_EQ(run.output(), e2e::expected_listing(t.path()));
}

// Many directories and files: the collector thread, the walk and the
// command thread run concurrently; nothing may be lost or reordered.
TEST_P(WalkModes, WideTreeMatchesTheIndependentListing) {
  TempDir t;
  e2e::make_wide_tree(t.path(), 300, 12);
  WalkRun run(LIBCDIR_MODE_LS, t.path(), GetParam());
  ASSERT_EQ(run.walk(), 0);
  EXPECT_EQ(run.output(), e2e::expected_listing(t.path()));
  EXPECT_EQ(run.ctx().stat.enum_dir_count.load(), 310);
  EXPECT_EQ(run.ctx().stat.group[CDIR_STAT_PLAIN].enum_count.load(), 300 * 12);
}

TEST_P(WalkModes, ExtendedAttributesAreListedAfterTheirEntry) {
  TempDir t;
  const std::string r = t.path();
  e2e::make_small_tree(r);
  for (const std::string& p : {r + "/a.txt", r + "/a", r + "/a/deep/f2"}) {
    for (const char* name : {"user.b", "user.a"}) {
      if (setxattr(p.c_str(), name, "v", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
    }
  }
  WalkRun run(LIBCDIR_MODE_LS, r, GetParam() | RDIR_F_XATTR);
  ASSERT_EQ(run.walk(), 0);
  const std::string out = run.output();
  EXPECT_EQ(out, e2e::expected_listing(r, true));
  EXPECT_NE(out.find(r + "/a.txt\n" + r + "/a.txt:a\n" + r + "/a.txt:b\n"),
            std::string::npos);
  // Attributes count in the stream group, not as files.
  EXPECT_EQ(run.ctx().stat.group[CDIR_STAT_STREAM].enum_count.load(), 4);
}

// The first command is held in the handler while the walk fills the
// bounded command queue and waits for room; then the run is stopped.
TEST_P(WalkModes, StopEndsTheWalkAndDropsTheQueuedCommands) {
  TempDir t;
  e2e::make_wide_tree(t.path(), 100, 5);
  WalkRun run(LIBCDIR_MODE_LS, t.path(), GetParam(), "", false, 4);
  int ret = -1;
  std::thread walker([&] { ret = cdir_work_thread(&run.ctx()); });
  run.wait_holding();
  while (cmder_pending(run.ctx().hcmder.get()) < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  run.ctx().user_stop.store(1);
  run.release();
  walker.join();  // the walk ends although most of the tree is unread
  cmder_wait_idle(run.ctx().hcmder.get(), -1);
  EXPECT_EQ(ret, 0);
  // Every command, the held one included, found the run stopping.
  EXPECT_EQ(run.output(), "");
  EXPECT_LE(run.cmds().size(), 6u);  // a full walk posts 210
  EXPECT_LE(run.ctx().stat.enum_dir_count.load(), 6);
}

// The command thread is held on the first command while the walk goes on:
// the walk reads no further once the listings held by queued commands fill
// the budget, and then finishes the whole tree once they are handled.
TEST_P(WalkModes, ListingsHeldByQueuedCommandsStopTheWalkAtTheBudget) {
  TempDir t;
  e2e::make_wide_tree(t.path(), 300, 4);
  WalkRun run(LIBCDIR_MODE_COPY, t.path(), GetParam(), "/dst", false, 100000);
  int ret = -1;
  std::thread walker([&] { ret = cdir_work_thread(&run.ctx()); });
  run.wait_holding();
  const cdir_list_budget& lists = run.ctx().lists;
  while (lists.held() < cdir_list_budget::kMaxHeld) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room to overrun the bound, if it could
  EXPECT_EQ(lists.held(), cdir_list_budget::kMaxHeld);
  EXPECT_LE(run.ctx().stat.enum_dir_count.load(), cdir_list_budget::kMaxHeld);
  run.release();
  walker.join();
  cmder_wait_idle(run.ctx().hcmder.get(), -1);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(run.ctx().stat.enum_dir_count.load(), 310);
  EXPECT_EQ(lists.peak(), cdir_list_budget::kMaxHeld);
  EXPECT_EQ(lists.held(), 0);  // every command released its listing
}

}  // namespace
