// The enumerator and the batch confined beneath a directory descriptor
// (rdir_opt::base_fd, mfile_opt::root_fd): paths are taken beneath it ("/"
// is the directory itself), the
// records equal those of a plain enumeration of the same directory, and
// whatever leads out through ".." or a link fails with VERR_ACCESS_DENIED.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "libpal/err/verr.h"
#include "libpal/os/beneath.h"
#include "mfile_test_util.h"
#include "rdir_test_util.h"

namespace {

using rdir_test::read_single;
using rdir_test::read_stream;

TEST_F(MfileTest, BatchDirectoriesAreResolvedBeneathTheRoot) {
  os_fd rootfd(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(rootfd);
  fs::create_symlink(outside_, dir_ / "out");
  mfile_opt o = opt_;
  o.root_fd = rootfd.get();
  Open(o);
  // A client path names a directory beneath the root, made when missing.
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, "/batch/new", FileLine("f", "data")), "0\t4\n");
  EXPECT_EQ(Read(dir_ / "new" / "f"), "data");
  EXPECT_EQ(Run(MFILE_DEL_DIR_FILES, "/batch/new", ""), "F\t0\t$");
  // Batch directories that lead out are refused, whatever the command.
  for (const std::string bad : {"/batch/out", "/..", "/../outside", "/batch/out/sub"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, bad, FileLine("w", "x")), "1\t-38\n");
    EXPECT_EQ(Run(MFILE_DEL_FILE_LIST, bad, "victim\n"), "-38\t");
    EXPECT_EQ(Run(MFILE_DEL_DIR_FILES, bad, ""), "D\t-38\t$");
    EXPECT_EQ(Run(MFILE_INIT_SYNC_LIST, bad, "C newdir\n"), "-38\t");
  }
  EXPECT_EQ(OutsideNames(), std::vector<std::string>{"victim"});
  EXPECT_EQ(Read(outside_ / "victim"), "keep me");
}

class RdirBeneath : public ::testing::Test {
 protected:
  void SetUp() override {
    t.mkdir("top/a/b");
    t.mkdir("outside");
    t.file("top/x.txt", "xx");
    t.file("top/a/y.txt", "y");
    t.file("outside/secret", "s");
    t.symlink("../outside", "top/out");
    // Reading a directory may move its access time (relatime) between the
    // two enumerations compared below; one ahead of its other times stays.
    for (const char* d : {"top", "top/a", "top/a/b"}) {
      const timespec times[2] = {{time(nullptr) + 3600, 0}, {0, UTIME_OMIT}};
      ASSERT_EQ(utimensat(AT_FDCWD, t.path(d).c_str(), times, 0), 0);
    }
    fd = os_fd(open(t.path("top").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
  }
  rdir_test::temp_tree t;
  os_fd fd;
};

TEST_F(RdirBeneath, RecordsEqualThoseOfThePlainEnumeration) {
  for (uint32_t flag : {0u, static_cast<uint32_t>(RDIR_F_RECURSIVE)}) {
    SCOPED_TRACE(flag);
    rdir_opt plain;
    plain.flag = flag;
    rdir_opt beneath = plain;
    beneath.base_fd = fd.get();
    librdir* p = librdir_open(t.path("top").c_str(), plain);
    librdir* b = librdir_open("/", beneath);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(b, nullptr);
    if (flag == 0) {
      EXPECT_EQ(read_single(b), read_single(p));
      ASSERT_EQ(librdir_enum_dir(p, t.path("top/a").c_str()), 0);
      ASSERT_EQ(librdir_enum_dir(b, "/a"), 0);
      EXPECT_EQ(read_single(b), read_single(p));
      // A posted directory that leads out ends at once with the refusal.
      ASSERT_EQ(librdir_enum_dir(b, "/out"), 0);
      auto chunks = read_single(b);
      ASSERT_EQ(chunks.size(), 2u);
      EXPECT_EQ(chunks[0], "F\r-38");
      EXPECT_EQ(chunks[1], "D\r-38");
    } else {
      std::string s = read_stream(b);
      EXPECT_EQ(s, read_stream(p));
      EXPECT_EQ(s.find("secret"), std::string::npos);
    }
    librdir_close(p);
    librdir_close(b);
  }
}

TEST_F(RdirBeneath, OpeningOutsideFails) {
  for (const char* dir : {"/..", "..", "/out", "/a/../..", "/out/", "/out/../top"}) {
    SCOPED_TRACE(dir);
    errp e;
    rdir_opt o;
    o.base_fd = fd.get();
    o.errp = &e;
    EXPECT_EQ(librdir_open(dir, o), nullptr);
    EXPECT_EQ(e.code, VERR_ACCESS_DENIED);
  }
}

}  // namespace
