// The walk's failure paths on real trees: a path that would exceed 4096
// bytes is skipped and counted (on either side), and a directory that
// cannot be opened is counted while the rest of the tree is still listed.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "walk_test_util.h"

namespace {

using e2e::TempDir;
using walktest::WalkRun;

class WalkFail : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Reading, WalkFail, ::testing::Values(0u, RDIR_F_RECURSIVE),
                         [](const auto& info) { return info.param ? "recursive" : "single"; });

// A chain of directories named with 250 letters each under `root`, `levels`
// deep, made relative to each other (a full path could not be used); a file
// "f" in the last one that still fits. Returns the paths of the levels.
std::vector<std::string> make_deep_chain(const std::string& root, int levels) {
  std::vector<std::string> paths;
  const std::string name(250, 'n');
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::string path = root;
  for (int i = 0; i < levels; ++i) {
    EXPECT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    path += "/" + name;
    paths.push_back(path);
    if (path.size() + 2 < 4096) {
      int f = openat(fd, "f", O_CREAT | O_WRONLY, 0644);
      close(f);
    }
  }
  close(fd);
  return paths;
}

TEST_P(WalkFail, PathTooLongIsSkippedAndCounted) {
  TempDir t;
  // /tmp/zidi_tree_XXXXXX is 21 bytes: level 16 ends at 4037, level 17 at 4288.
  const std::vector<std::string> levels = make_deep_chain(t.path(), 17);
  ASSERT_EQ(t.path().size(), 21u);
  {
    WalkRun run(LIBCDIR_MODE_LS, t.path(), GetParam());
    ASSERT_EQ(run.walk(), 0);
    // Each level lists its subdirectory line, then its file; level 16 has
    // its file but its subdirectory is not entered.
    std::string out = run.output();
    std::string expect;
    for (int i = 0; i < 16; ++i) expect += levels[i] + "/\n" + (i > 0 ? levels[i - 1] + "/f\n" : "");
    expect += levels[15] + "/f\n";
    EXPECT_EQ(out, expect);
    EXPECT_EQ(run.ctx().stat.i_drop_name_too_long_count.load(), 1);
    EXPECT_EQ(run.ctx().stat.enum_dir_count.load(), 16);
  }
  // GNU rm removes trees deeper than a path can name.
  EXPECT_EQ(std::system(("rm -rf " + levels[0]).c_str()), 0);
}

// Creates `name` (a directory, or a file holding its name) in the last
// level of a deep chain, reached relatively.
void make_in_deep(const std::vector<std::string>& levels, const std::string& name, bool dir) {
  int fd = open(levels[0].substr(0, levels[0].rfind('/')).c_str(), O_RDONLY | O_DIRECTORY);
  const std::string level = levels[0].substr(levels[0].rfind('/') + 1);
  for (size_t i = 0; i < levels.size(); ++i) {
    const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  if (dir) {
    EXPECT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << name;
  } else {
    const int f = openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(f, 0);
    close(f);
  }
  close(fd);
}

// A source subdirectory that exists in the destination under a path too
// long is left out and counted as a skipped entry. Read directory by directory, its listing
// was already asked for ahead of the walk: it is dropped, and the next
// subdirectory still gets its own listing.
TEST_P(WalkFail, DestinationPathTooLongLeavesTheDirectoryOut) {
  TempDir s;
  TempDir d;
  const std::string r = s.path();
  const std::string long_name(60, 'b');
  for (const std::string& sub : {std::string("a"), long_name, std::string("c")}) {
    std::filesystem::create_directories(r + "/" + sub);
    e2e::write_file(r + "/" + sub + "/f" + sub.substr(0, 1), "1");
  }
  // The destination root ends at 4037 bytes: "a" and "c" fit below it,
  // the 60-letter name does not.
  const std::vector<std::string> levels = make_deep_chain(d.path(), 16);
  const std::string o = levels.back();
  ASSERT_EQ(o.size(), 4037u);
  for (const std::string& sub : {std::string("a"), long_name, std::string("c")}) make_in_deep(levels, sub, true);
  {
    WalkRun run(LIBCDIR_MODE_SYNC, r, GetParam(), o, true);
    ASSERT_EQ(run.walk(), 0);
    EXPECT_EQ(run.files_of(r + "/a"), std::vector<std::string>{"fa\\0\\0"});
    EXPECT_EQ(run.files_of(r + "/c"), std::vector<std::string>{"fc\\0\\0"});
    EXPECT_TRUE(run.files_of(r + "/" + long_name).empty());
    EXPECT_EQ(run.ctx().stat.o_drop_name_too_long_count.load(), 1);
    EXPECT_TRUE(cdir_has_failures(&run.ctx()));
    EXPECT_EQ(run.ctx().stat.enum_dir_count.load(), 2);
  }
  EXPECT_EQ(std::system(("rm -rf " + levels[0]).c_str()), 0);
}

// Runs `fn` in a child process with the ids of "nobody", so that a
// directory of mode 000 really cannot be opened; the child's exit status
// is the number of failed checks.
template <typename Fn>
void as_nobody(Fn fn) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(100);
    }
    _exit(fn());
  }
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0) << "failed checks in the child (100: could not drop privileges)";
}

TEST_P(WalkFail, UnopenableDirectoryIsCountedAndTheRestListed) {
  TempDir t;
  const std::string r = t.path();
  std::filesystem::create_directories(r + "/locked/inner");
  std::filesystem::create_directories(r + "/ok");
  e2e::write_file(r + "/ok/f", "1");
  e2e::write_file(r + "/z.txt", "1");
  ASSERT_EQ(chmod((r + "/locked").c_str(), 0), 0);
  const uint32_t flag = GetParam();
  as_nobody([&]() {
    int failed = 0;
    WalkRun run(LIBCDIR_MODE_LS, r, flag);
    failed += run.walk() != 0;
    // The locked directory is named by its parent's listing (its line is
    // printed) in both ways of reading; only its own listing fails.
    const std::string want = r + "/locked/\n" + r + "/ok/\n" + r + "/z.txt\n" + r + "/ok/f\n";
    const std::string out = run.output();
    if (out != want) {
      fprintf(stderr, "output:\n%s\nwant:\n%s\n", out.c_str(), want.c_str());
      ++failed;
    }
    failed += run.ctx().stat.open_dir_fail_count.load() != 1;
    return failed;
  });
  chmod((r + "/locked").c_str(), 0755);
}

}  // namespace
