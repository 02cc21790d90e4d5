// Special entries made from a mode and a device number: FIFOs, sockets,
// character and block devices, refused types, and device nodes refused to
// an unprivileged caller.
#include "libpal/os/node.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "os_test_util.h"

namespace {

// Makes entries in a fresh temporary directory with os_mknode and checks type, permissions, device
// number and errno against what lstat and the kernel report. The cases that make device nodes
// expect the test process itself to hold the privilege, while the last test gives it up in a
// forked child to see the refusal.
class NodeTest : public os_tmp_dir {};

TEST_F(NodeTest, EverySpecialTypeIsMadeWithItsPermissionsAndNumber) {
  struct Case {
    const char* name;
    uint32_t mode;
    uint64_t rdev;
  } const cases[] = {
      {"fifo", S_IFIFO | 0640, 0},
      {"sock", S_IFSOCK | 0755, 0},
      {"null", S_IFCHR | 0666, makedev(1, 3)},
      {"loop", S_IFBLK | 0600, makedev(7, 200)},
      {"big", S_IFCHR | 0600, makedev(4095, 1048575)},
  };
  // mknod takes the umask off the requested bits, so under 022 a mode of 0666 could come out as
  // 0644 and fail the exact comparison below.
  const mode_t old = umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(os_mknode(path(c.name).c_str(), c.mode, c.rdev), 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(lstat(path(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, c.mode);
    EXPECT_EQ(st.st_rdev, static_cast<dev_t>(c.rdev));
    EXPECT_TRUE(os_is_special_mode(c.mode));
  }
  umask(old);
  // A FIFO ignores a device number it has no use for.
  ASSERT_EQ(os_mknode(path("fifo2").c_str(), S_IFIFO | 0600, makedev(1, 3)), 0);
  struct stat st {};
  ASSERT_EQ(lstat(path("fifo2").c_str(), &st), 0);
  EXPECT_EQ(st.st_rdev, 0u);
}

TEST_F(NodeTest, OtherTypesAndTakenPathsAreRefused) {
  // The last mode carries no type bits; mknod(2) reads that as a regular file, so EINVAL has to
  // come from a check in os_mknode.
  for (uint32_t mode : {uint32_t{S_IFREG | 0644}, uint32_t{S_IFDIR | 0755}, uint32_t{S_IFLNK | 0777}, 0644u}) {
    SCOPED_TRACE(mode);
    EXPECT_FALSE(os_is_special_mode(mode));
    errno = 0;
    EXPECT_EQ(os_mknode(path("x").c_str(), mode, 0), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  make_file("taken");
  EXPECT_EQ(os_mknode(path("taken").c_str(), S_IFIFO | 0644, 0), -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(NodeTest, DeviceNodesNeedPrivilegeFifosDoNot) {
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  // A failed EXPECT in the child would not reach the parent, so the exit status tells the outcome:
  // 0 made, 1 EPERM, 2 another error.
  const int dev = run_as_nobody([&] {
    if (os_mknode(path("dev").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) return 0;
    return errno == EPERM ? 1 : 2;
  });
  EXPECT_EQ(dev, 1) << "an unprivileged caller made a device node";
  const int fifo = run_as_nobody([&] { return os_mknode(path("fifo").c_str(), S_IFIFO | 0644, 0) == 0 ? 0 : 1; });
  EXPECT_EQ(fifo, 0);
}

}  // namespace
