// File-system capacity and type names.
#include "libpal/os/statfs.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "os_test_util.h"

namespace {

TEST(FsTypeTest, NamesOfMagicNumbers) {
  struct row {
    uint64_t magic;
    const char* name;
  };
  const row table[] = {
      {0xEF53, "EXT4"},        {0x1021994, "TMPFS"},  {0x9FA0, "PROC"},       {0x2011BAB0, "exfat"},
      {0x73727279, "BTRFS"},   {0x9123683E, "BTRFS"}, {0x137F, "MINIX"},      {0x138F, "MINIX"},
      {0xF995E849, "HPFS"},    {0x2F, "QNX4"},        {0x65735546, "VMHGFS-FUSE"}, {0x5346544E, "ntfs"},
      {0x794C7630, "OVERLAYFS"}, {0x6969, "NFS"},  {0xFF534D42, "CIFS"},   {0xFE534D42, "SMB2"},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(os_fs_type(r.magic), r.name);
  }
  os_log_capture logs;
  EXPECT_STREQ(os_fs_type(0x1234), "UNKOWN");
  const os_log_capture::line* l = logs.find("unkown fs_type=0x1234\n");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, LOG2_VERB);
}

class StatfsTest : public os_tmp_dir {};

TEST_F(StatfsTest, CapacityOfAnExistingAndAMissingPath) {
  struct statvfs vfs;
  ASSERT_EQ(statvfs(root_.c_str(), &vfs), 0);
  // f_blocks counts units of f_frsize, not f_bsize: 1000 blocks of 4096 give 4096000 bytes.
  const int64_t total = static_cast<int64_t>(vfs.f_frsize) * static_cast<int64_t>(vfs.f_blocks);

  for (const std::string& p : {root_, root_ + "/", path("no/such/dir/")}) {
    SCOPED_TRACE(p);
    os_statfs_rec rec;
    // A stale value set beforehand shows that os_statfs writes flags itself.
    rec.flags = 7;
    ASSERT_EQ(os_statfs(p.c_str(), &rec), 0);
    EXPECT_EQ(rec.flags, 0u);
    EXPECT_EQ(rec.name_max, 255u);
    EXPECT_EQ(rec.total_bytes, total);
    EXPECT_GT(rec.total_bytes, 0);
    EXPECT_LE(rec.free_bytes, rec.total_bytes);
    EXPECT_LE(rec.avail_bytes, rec.free_bytes);
    EXPECT_NE(rec.fs_type, "");
    EXPECT_LE(rec.fs_type.size(), 15u);
  }
  os_statfs_rec proc;
  ASSERT_EQ(os_statfs("/proc/self", &proc), 0);
  EXPECT_EQ(proc.fs_type, "PROC");
  os_statfs_rec rel;
  EXPECT_EQ(os_statfs("relative/that/does/not/exist", &rel), 0);
}

TEST_F(StatfsTest, OpenDescriptorGivesTheSameAnswer) {
  for (const char* p : {"/proc/self", "/tmp", "/"}) {
    SCOPED_TRACE(p);
    int fd = open(p, O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    os_statfs_rec by_fd, by_path;
    ASSERT_EQ(os_fstatfs(fd, &by_fd), 0);
    ASSERT_EQ(os_statfs(p, &by_path), 0);
    close(fd);
    // Free and available bytes are not compared, as other processes can change them between the
    // two calls.
    EXPECT_EQ(by_fd.fs_type, by_path.fs_type);
    EXPECT_EQ(by_fd.total_bytes, by_path.total_bytes);
    EXPECT_EQ(by_fd.name_max, by_path.name_max);
  }
  os_statfs_rec rec;
  EXPECT_EQ(os_fstatfs(-1, &rec), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(StatfsTest, StopsAtPermissionErrors) {
  // With mode 0700 the child cannot search this directory, so looking up missing gives EACCES
  // instead of ENOENT.
  ASSERT_EQ(mkdir(path("locked").c_str(), 0700), 0);
  int r = run_as_nobody([&] {
    os_statfs_rec rec;
    return os_statfs((root_ + "/locked/missing").c_str(), &rec) == -1 && errno == EACCES ? 0 : 1;
  });
  EXPECT_EQ(r, 0);
}

}  // namespace
