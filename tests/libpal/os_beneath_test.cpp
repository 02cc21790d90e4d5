// Resolution beneath an open directory, fd-based listing and tree removal:
// ".." and symbolic links that lead out of the directory are refused,
// links that stay inside are followed, and removal never leaves its tree.
#include "libpal/os/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os_test_util.h"

namespace {

// Checks that path resolution, listing and tree removal started from an open directory never reach
// outside it. Every test gets a fresh pair of neighbours, base and outside, with links from one to
// the other, and hands base_ to the calls as the limit. Results are identified by inode number,
// since the same directory can be reached by several names. Tests that could do damage end by
// checking that outside is as it was made.
class os_beneath : public os_tmp_dir {
 protected:
  // base/{a/b/, f, in -> a, out -> ../outside, abs -> <root>/outside,
  // dangling -> ../outside/new}, outside/{canary, sub/}.
  void SetUp() override {
    os_tmp_dir::SetUp();
    for (const char* d : {"base", "base/a", "base/a/b", "outside", "outside/sub"}) make_dir(d);
    make_file("outside/canary", "keep");
    make_file("base/f", "f");
    make_link("a", "base/in");
    make_link("../outside", "base/out");
    make_link(path("outside"), "base/abs");
    // The target does not exist, so following this link while making parents would create
    // outside/new, which expect_outside_untouched looks for.
    make_link("../outside/new", "base/dangling");
    // O_PATH gives a descriptor good for resolving names but not for reading entries, so the
    // listing test also shows that such a descriptor is enough for the caller.
    base_ = os_fd(open(path("base").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base_);
  }

  // stat follows links, so the number is that of the final target. The overload below gives the
  // number for a descriptor to compare with it.
  ino_t ino(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(stat(path(rel).c_str(), &st), 0) << rel;
    return st.st_ino;
  }
  static ino_t ino(int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return st.st_ino;
  }
  // The outside directory as the fixture made it.
  void expect_outside_untouched() const {
    struct stat st {};
    EXPECT_EQ(stat(path("outside/sub").c_str(), &st), 0);
    EXPECT_NE(stat(path("outside/new").c_str(), &st), 0);
    int fd = open(path("outside/canary").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    // Up to 16 bytes are asked for and exactly 4 expected, so a canary that had grown would be
    // noticed too.
    EXPECT_EQ(read(fd, buf, sizeof buf), 4);
    close(fd);
    EXPECT_STREQ(buf, "keep");
  }

  os_fd base_;
};

TEST(os_fd_test, ClosesOnceAndMovesOwnership) {
  int raw = open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  os_fd a(raw);
  os_fd b(std::move(a));
  // The source must give up the descriptor, or both objects would close the same number.
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  errno = ENOENT;
  b.reset();
  EXPECT_EQ(errno, ENOENT);  // closing keeps the caller's errno
  // The raw number is no longer open, which shows that reset closed the file and did not merely
  // forget it.
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);
  EXPECT_FALSE(b);
}

TEST_F(os_beneath, ParentIsResolvedBeneathOrRefused) {
  struct {
    const char* rel;
    const char* parent;  // directory expected to be opened, relative to root
    const char* leaf;
    int err;  // 0: opened
  } cases[] = {
      {"f", "base", "f", 0},
      {"a/b/x", "base/a/b", "x", 0},
      {"in/b/x", "base/a/b", "x", 0},  // a link that stays inside is followed
      {"a/b/", "base/a", "b", 0},
      {"", "base", ".", 0},
      {"a/..", "base", ".", 0},
      {"out/canary", nullptr, nullptr, EXDEV},
      {"abs/canary", nullptr, nullptr, EXDEV},
      {"in/../../outside/canary", nullptr, nullptr, EXDEV},
      {"out/..", nullptr, nullptr, EXDEV},
      {"in/../..", nullptr, nullptr, EXDEV},  // a final ".." climbing out
      {"../outside/canary", nullptr, nullptr, EXDEV},
      {"/etc/passwd", nullptr, nullptr, EXDEV},
      {"nothere/x", nullptr, nullptr, ENOENT},
      {"f/x", nullptr, nullptr, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // A value no case expects, so a leaf that the call failed to set cannot pass by accident.
    std::string leaf = "unset";
    errno = 0;
    os_fd fd = os_open_parent_beneath(base_.get(), c.rel, &leaf);
    if (c.err != 0) {
      EXPECT_FALSE(fd);
      EXPECT_EQ(errno, c.err);
      continue;
    }
    ASSERT_TRUE(fd);
    // The inode shows which directory was really opened: "in/b/x" goes through the link and must
    // arrive at base/a/b.
    EXPECT_EQ(ino(fd.get()), ino(c.parent));
    EXPECT_EQ(leaf, c.leaf);
  }
}

TEST_F(os_beneath, MakingParentsStaysBeneath) {
  std::string leaf;
  // The last argument asks for missing directories to be made. The final name is only returned as
  // the leaf.
  os_fd fd = os_open_parent_beneath(base_.get(), "n1/n2/x", &leaf, true);
  ASSERT_TRUE(fd);
  EXPECT_EQ(ino(fd.get()), ino("base/n1/n2"));
  EXPECT_EQ(leaf, "x");
  fd = os_open_parent_beneath(base_.get(), "in/n3/x", &leaf, true);
  ASSERT_TRUE(fd);
  EXPECT_EQ(ino(fd.get()), ino("base/a/n3"));
  // Each path would make a directory outside: two through links to an existing directory, one
  // through a link whose target is missing.
  for (const char* rel : {"out/n4/x", "dangling/n5/x", "abs/sub/n6/x"}) {
    SCOPED_TRACE(rel);
    errno = 0;
    EXPECT_FALSE(os_open_parent_beneath(base_.get(), rel, &leaf, true));
    EXPECT_EQ(errno, EXDEV);
  }
  expect_outside_untouched();
  struct stat st {};
  EXPECT_NE(stat(path("outside/sub/n6").c_str(), &st), 0);
}

TEST_F(os_beneath, OpenBeneathFollowsOnlyInsideLinks) {
  os_fd fd = os_open_beneath(base_.get(), "in/b", O_PATH | O_DIRECTORY);
  ASSERT_TRUE(fd);
  EXPECT_EQ(ino(fd.get()), ino("base/a/b"));
  errno = 0;
  EXPECT_FALSE(os_open_beneath(base_.get(), "out", O_PATH | O_DIRECTORY));
  EXPECT_EQ(errno, EXDEV);
  errno = 0;
  EXPECT_FALSE(os_open_beneath(base_.get(), "in", O_PATH | O_NOFOLLOW | O_DIRECTORY));
  EXPECT_EQ(errno, ENOTDIR);  // a final link is the link itself with O_NOFOLLOW
}

TEST_F(os_beneath, ListsNamesWithoutFollowingLinks) {
  std::vector<std::pair<std::string, bool>> names;
  ASSERT_TRUE(os_dir_names_at(base_.get(), &names));
  // Directory order is not fixed, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // The flag is true only for a real directory; "in" and "out" lead to directories but count as
  // links.
  std::vector<std::pair<std::string, bool>> want = {{"a", true},     {"abs", false}, {"dangling", false},
                                                    {"f", false},    {"in", false},  {"out", false}};
  EXPECT_EQ(names, want);
  EXPECT_GE(fcntl(base_.get(), F_GETFD), 0);  // the caller's descriptor stays open
}

TEST_F(os_beneath, TreeRemovalNeverFollowsLinks) {
  // A tree whose links lead outside, at several depths.
  make_dir("base/a/b/c");
  make_file("base/a/b/c/f");
  make_link(path("outside"), "base/a/b/c/to_dir");
  make_link(path("outside/canary"), "base/a/to_file");
  // The tree holds links to an outside directory and to an outside file, so following either kind
  // would damage what is checked below.
  ASSERT_EQ(os_remove_tree_at(base_.get(), "a"), 0);
  struct stat st {};
  EXPECT_NE(lstat(path("base/a").c_str(), &st), 0);
  // A link given as the tree is removed as an entry.
  ASSERT_EQ(os_remove_tree_at(base_.get(), "out"), 0);
  // lstat looks at the entry itself, so a link left behind would be found whatever had become of
  // its target.
  EXPECT_NE(lstat(path("base/out").c_str(), &st), 0);
  ASSERT_EQ(os_remove_tree_at(base_.get(), "abs"), 0);
  expect_outside_untouched();
  EXPECT_EQ(stat(path("outside").c_str(), &st), 0);
  errno = 0;
  EXPECT_EQ(os_remove_tree_at(base_.get(), "nothere"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(os_beneath, TreeRemovalStopsAtTheFirstFailure) {
  make_dir("base/a/b/locked");
  make_file("base/a/b/locked/f");
  make_dir("base/keep");
  make_file("base/keep/f");
  // Root passes over permission bits, so the failure has to be provoked as another user. "locked"
  // belongs to root, so its file cannot be unlinked and the removal must report EACCES.
  int rc = run_as_nobody([&]() {
    os_fd fd(open(path("base").c_str(), O_PATH | O_DIRECTORY));
    return os_remove_tree_at(fd.get(), "a") == -1 && errno == EACCES ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  struct stat st {};
  EXPECT_EQ(stat(path("base/a/b/locked/f").c_str(), &st), 0);
  // A neighbour of the tree must survive a removal that failed halfway.
  EXPECT_EQ(stat(path("base/keep/f").c_str(), &st), 0);
}

}  // namespace
