// Small files of many directories with a remote side, where each
// directory's batch (the write batch towards a remote destination, the
// read batch from a remote source into a local one) is collected only
// after the next directory's has gone out: the destination is exact
// (content, modes, file and directory times), and a file that cannot be
// written in a middle directory is counted and reported for that file,
// while every other file lands whole under its own name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;

constexpr int kDirs = 10;
constexpr int kFiles = 30;

std::string dir_name(int d) { return (d < 10 ? "d0" : "d") + std::to_string(d); }
std::string file_name(int f) { return (f < 10 ? "f0" : "f") + std::to_string(f); }

// kDirs directories (every other one with a subdirectory of its own) of
// kFiles small files each, all with old fixed times.
void make_many_dirs(const fs::path& root) {
  for (int d = 0; d < kDirs; ++d) {
    const fs::path dir = root / dir_name(d);
    fs::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) {
      const size_t size = 100 + static_cast<size_t>(d * 997 + f * 131) % 9000;
      write_file((dir / file_name(f)).string(), pattern(size, static_cast<unsigned>(d * 100 + f)));
      set_mtime(dir / file_name(f), 1500000000 + f);
    }
    if (d % 2 == 0) {
      fs::create_directories(dir / "sub");
      write_file((dir / "sub" / "inner").string(), pattern(3000, static_cast<unsigned>(d)));
      set_mtime(dir / "sub" / "inner", 1500000000);
      set_mtime(dir / "sub", 1400000000 + d);
    }
    set_mtime(dir, 1400000000 + d);
  }
  set_mtime(root, 1400000000);
}

class RemotePipeline : public ::testing::TestWithParam<Direction> {
 protected:
  TempDir top;
  Server a{top.file("srv_a"), top.file("users.ini")};
  Server b{top.file("srv_b"), top.file("users.ini")};

  // The source and the destination of the direction under test.
  std::pair<Side, Side> sides() const {
    const Side a_doc{a.url("/doc"), fs::path(top.file("srv_a")) / "doc"};
    const Side b_doc{b.url("/doc"), fs::path(top.file("srv_b")) / "doc"};
    switch (GetParam()) {
      case Direction::push:
        return {Side{top.file("src"), top.file("src")}, b_doc};
      case Direction::pull:
        return {a_doc, Side{top.file("dst"), top.file("dst")}};
      default:
        return {a_doc, b_doc};
    }
  }

  // The start of the log line that names a file the destination could not
  // create: a directory in its place, which the destination's listing shows.
  static const char* create_failure() { return "cannot overwrite directory with non-directory ["; }
};

TEST_P(RemotePipeline, ManyDirectoriesLandExactly) {
  const auto [src, dst] = sides();
  make_many_dirs(src.view);
  Result r = zidi({"mode=cp", "flag=counters", "if=" + src.arg, "of=" + dst.arg});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(summary_count(r, "o_fail_count"), 0) << r.err;
  expect_identical(src.view, dst.view);
  // A sync afterwards finds nothing to do.
  Result again = zidi({"mode=sync", "flag=counters", "if=" + src.arg, "of=" + dst.arg});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(summary_count(again, "total_write"), 0) << again.err;
}

TEST_P(RemotePipeline, AFailureInAMiddleDirectoryIsCountedForItsFile) {
  const auto [src, dst] = sides();
  make_many_dirs(src.view);
  // In the destination, d05/f13 is a directory that is not empty: the
  // write of that one file fails, every other one succeeds.
  const fs::path blocker = dst.view / "d05" / "f13";
  fs::create_directories(blocker);
  write_file((blocker / "keep").string(), "keep");
  // The console log on, errors only: the failure's line names the file.
  Child run(default_zidi().bin(), {"mode=cp", "flag=counters", "level=err", "if=" + src.arg, "of=" + dst.arg}, true);
  Result r = run.finish(kTimeoutMs);
  EXPECT_EQ(r.status, 2) << r.err;  // completed with warnings
  EXPECT_EQ(summary_count(r, "o_fail_count"), 1) << r.err;
  // The failure is reported for that file, and for no other.
  const size_t at = r.err.find(create_failure());
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
  EXPECT_NE(line.find("/d05/f13]"), std::string::npos) << line;
  EXPECT_EQ(r.err.find(create_failure(), at + 1), std::string::npos) << r.err;
  EXPECT_EQ(read_file(blocker / "keep"), "keep");
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kFiles; ++f) {
      if (d == 5 && f == 13) continue;
      const fs::path rel = fs::path(dir_name(d)) / file_name(f);
      ASSERT_EQ(read_file(dst.view / rel), read_file(src.view / rel)) << rel;
      EXPECT_EQ(fs::last_write_time(dst.view / rel), fs::last_write_time(src.view / rel)) << rel;
    }
  }
  // Directories after the failing one keep their source times.
  for (int d = 6; d < kDirs; ++d) {
    EXPECT_EQ(fs::last_write_time(dst.view / dir_name(d)), fs::last_write_time(src.view / dir_name(d)))
        << dir_name(d);
  }
}

// One directory of small files whose data is many times what the daemon
// queues of a batch's results, and whose read request goes out in more
// pieces than the daemon keeps waiting: the read is split into batches
// the daemon can answer, instead of the first piece's results filling
// its queue while the request for them waits behind the later pieces.
TEST_P(RemotePipeline, ADirectoryOfManySmallFilesIsReadInBatchesTheDaemonCanAnswer) {
  if (GetParam() == Direction::push) GTEST_SKIP() << "a push reads its files locally";
  const auto [src, dst] = sides();
  const fs::path big = src.view / "big";
  fs::create_directories(big);
  // Long names fill a request piece with few lines, so that a piece's
  // files still bring more than the daemon's results bound.
  const std::string stem(230, 'n');
  const std::string data = pattern(1500, 7);
  constexpr int kMany = 50000;
  for (int f = 0; f < kMany; ++f) write_file((big / (stem + std::to_string(f))).string(), data);
  Result r = zidi({"mode=cp", "flag=counters", "if=" + src.arg, "of=" + dst.arg}, 120000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(summary_count(r, "o_fail_count"), 0) << r.err;
  expect_identical(src.view, dst.view);
}

INSTANTIATE_TEST_SUITE_P(Directions, RemotePipeline,
                         ::testing::Values(Direction::push, Direction::pull, Direction::remote_to_remote),
                         [](const auto& info) {
                           switch (info.param) {
                             case Direction::push: return "push";
                             case Direction::pull: return "pull";
                             default: return "remote_to_remote";
                           }
                         });

}  // namespace
