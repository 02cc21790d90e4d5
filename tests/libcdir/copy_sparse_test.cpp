// Local copies of sparse files (only the data ranges are written, the holes
// stay holes, the content is identical) and of special entries (device
// numbers kept, sockets recreated).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "../e2e/e2e_tree.h"
#include "libcdir/cdir_copy_file.h"
#include "libcdir/cdir_copy_sparse.h"
#include "libcdir/cdir_ctx.h"
#include "libpal/os/listdir.h"
#include "librdir/stat_mstat.h"

#include "local_copy_fixture.h"

namespace {

namespace fs = std::filesystem;

// Returns the path with two NUL bytes counted in its length. They come from the count constructor
// because appending a literal of NULs would stop at the first one and add nothing.
std::string zz(const std::string& p) { return p + std::string(2, '\0'); }

// Opening at the end lets tellg() give the size before anything is read. A file that cannot be
// opened yields -1, which the max turns into 0, so the result is an empty string. Holes come back
// as zero bytes.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string s(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

// Uses lstat, so a link describes itself. The EXPECT does not stop the test: after a failure the
// caller gets a zeroed struct.
struct stat lstat_of(const fs::path& p) {
  struct stat sb {};
  EXPECT_EQ(lstat(p.c_str(), &sb), 0) << p;
  return sb;
}

// The list item of a local entry as the enumerator gives it (sparse bit
// included).
mstat_item item_of(const fs::path& p) {
  os_dirent d;
  EXPECT_EQ(os_ldirent(p.c_str(), 0, &d), 0) << p;
  mstat_item it;
  it.name = p.filename().string() + "\\0\\0";
  it.type = static_cast<uint32_t>(d.type);
  // A regular file with less room allocated than its size must have a hole. With one 4096-byte
  // piece in a 16 MiB file, 8 * 512 = 4096 is below 16777216 and the bit is set.
  if (S_ISREG(d.mode) && d.blocks * 512 < d.size) it.type |= OS_TYPE_F_SPARSE;
  if (!S_ISREG(d.mode) && !S_ISDIR(d.mode) && !S_ISLNK(d.mode)) it.type = OS_TYPE_OTHER;
  it.mode = d.mode;
  it.uid = d.uid;
  it.gid = d.gid;
  it.size = static_cast<uint64_t>(d.size);
  it.atime = d.atime.sec;
  it.mtime = d.mtime.sec;
  return it;
}

// Writes `data` at each offset of `pieces` into a file of `size` bytes
// that is otherwise a hole.
void make_sparse(const fs::path& p, int64_t size, const std::vector<std::pair<int64_t, std::string>>& pieces) {
  // O_TRUNC matters when a name is used again: data of an earlier case would otherwise remain
  // where this one wants a hole.
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& [off, data] : pieces) {
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), off), static_cast<ssize_t>(data.size()));
  }
  // Sets the final length without writing, so the room after the last piece stays a hole. With no
  // pieces the whole file is one.
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

using CopySparse = LocalCopyFixture;

TEST_F(CopySparse, OnlyTheDataRangesAreWrittenAndTheContentIsIdentical) {
  struct Case {
    const char* what;
    int64_t size;
    std::vector<std::pair<int64_t, std::string>> pieces;
  };
  const std::string block(4096, 'd');
  const std::string long_run(200000, 'r');  // longer than a copy piece
  const Case cases[] = {
      {"data in the middle, holes around", 16 << 20, {{5 << 20, block}}},
      {"data at both ends", 16 << 20, {{0, block}, {(16 << 20) - 4096, block}}},
      {"several runs, one longer than a piece", 16 << 20, {{1 << 20, long_run}, {9 << 20, block}, {13 << 20, "x"}}},
      {"nothing but a hole", 16 << 20, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_sparse(src / "s", c.size, c.pieces);
    // Each case starts without a destination, so neither content nor allocated blocks of the
    // previous copy can influence the checks.
    fs::remove(dst / "s");
    const mstat_item st = item_of(src / "s");
    ASSERT_NE(st.type & OS_TYPE_F_SPARSE, 0u) << "the file system made no hole";
    // The context is shared by the cases and its counter adds up, so it has to start from zero for
    // the limit below.
    ctx.stat.total_write = 0;
    ASSERT_EQ(cdir_copy_sync_file2(&ctx, st, 0, zz(src / "s"), zz(dst / "s")), 0);
    const struct stat out = lstat_of(dst / "s");
    EXPECT_EQ(out.st_size, c.size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 16 MiB strings.
    EXPECT_TRUE(read_all(dst / "s") == read_all(src / "s")) << "content differs";
    int64_t data = 0;
    for (const auto& piece : c.pieces) data += static_cast<int64_t>(piece.second.size());
    // The allowance covers pieces that do not fill their last block. In the third case 204097
    // bytes were put in; with 4096-byte blocks they occupy 200704 + 4096 + 4096 = 208896, which is
    // 4799 more and within the 12288 allowed.
    EXPECT_LE(ctx.stat.total_write.load(), data + 3 * 4096) << "holes were written";
    EXPECT_LE(out.st_blocks * 512, lstat_of(src / "s").st_blocks * 512 + 64 * 1024) << "the copy took room";
  }
  EXPECT_EQ(ctx.stat.group[CDIR_STAT_PLAIN].o_fail_count.load(), 0);
}

TEST_F(CopySparse, SourceShorterThanListedEndsTheCopyThere) {
  make_sparse(src / "s", 8 << 20, {{4096, "abc"}});
  mstat_item st = item_of(src / "s");
  st.size = 16 << 20;  // listed before it shrank
  ASSERT_EQ(cdir_copy_sync_file2(&ctx, st, 0, zz(src / "s"), zz(dst / "s")), 0);
  // The length comes from the file as found, 8 MiB, and not from the listed 16 MiB. The hole after
  // the three bytes at 4096 still counts towards it.
  EXPECT_EQ(lstat_of(dst / "s").st_size, 8 << 20);
  EXPECT_TRUE(read_all(dst / "s") == read_all(src / "s"));
}

TEST_F(CopySparse, FailingDestinationIsCountedOnce) {
  // Two separate data runs are needed: with a single one, a copy that went on after the failure
  // would also write once.
  make_sparse(src / "s", 8 << 20, {{4096, "abc"}, {6 << 20, "def"}});
  const mstat_item st = item_of(src / "s");
  const int fd = open((src / "s").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int writes = 0;
  // The sink stands in for a full disk. It sets errno before returning -1, as a failing system
  // call does.
  const cdir_sparse_sink sink{[&](const char*, int64_t, int64_t) {
                                ++writes;
                                errno = ENOSPC;
                                return int64_t{-1};
                              },
                              [](int64_t) { return 0; }};
  EXPECT_EQ(cdir_copy_sparse_data(&ctx, st, fd, 8 << 20, zz(src / "s"), zz(dst / "s"), ctx.cbuf, sink), -1);
  close(fd);
  EXPECT_EQ(writes, 1) << "the copy goes on after a failed write";
  EXPECT_EQ(ctx.stat.group[CDIR_STAT_PLAIN].o_fail_count.load(), 1);
  // Bytes are counted after a successful write, so the refused run adds nothing.
  EXPECT_EQ(ctx.stat.total_write.load(), 0);
}

TEST_F(CopySparse, DeviceNodesKeepTheirNumbersAndSocketsAreRecreated) {
  // Creating device nodes on Linux needs the privilege for it. The umask may narrow the mode given
  // here, which is why the copy is compared with the source node's actual mode further down.
  ASSERT_EQ(mknod((src / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(mknod((src / "loop").c_str(), S_IFBLK | 0640, makedev(7, 200)), 0);
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (src / "sock").string();
  // The address field has a small fixed size. Strictly less leaves room for the terminating NUL,
  // which the memcpy below takes along with its + 1.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing the descriptor does not remove the name bound in the file system, so the socket entry
  // stays there to be copied.
  close(s);
  // A device of the wrong number in the destination's way is replaced.
  ASSERT_EQ(mknod((dst / "null").c_str(), S_IFCHR | 0666, makedev(0, 0)), 0);
  for (const char* name : {"null", "loop", "sock"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(cdir_copy_sync_file2(&ctx, item_of(src / name), 0, zz(src / name), zz(dst / name)), 0);
    const struct stat a = lstat_of(src / name);
    const struct stat b = lstat_of(dst / name);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_rdev, b.st_rdev);
    EXPECT_EQ(a.st_mtime, b.st_mtime);
  }
  // The comparison above shows that both sides agree; these two lines show that the agreed number
  // is the one passed to makedev.
  EXPECT_EQ(major(lstat_of(dst / "loop").st_rdev), 7u);
  EXPECT_EQ(minor(lstat_of(dst / "loop").st_rdev), 200u);
  EXPECT_EQ(ctx.stat.group[CDIR_STAT_PLAIN].o_fail_count.load(), 0);
}

TEST_F(CopySparse, DeviceWhoseSourceVanishedIsAReadFailure) {
  ASSERT_EQ(mknod((src / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  // The item is taken while the node exists, but item_of puts no device number into it. The copy
  // therefore depends on the source node itself, which is gone by then.
  const mstat_item st = item_of(src / "null");
  fs::remove(src / "null");
  EXPECT_EQ(cdir_copy_sync_file2(&ctx, st, 0, zz(src / "null"), zz(dst / "null")), -1);
  // symlink_status looks at the name itself, so even a dangling link left there would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "null")));
  EXPECT_EQ(ctx.stat.group[CDIR_STAT_PLAIN].i_fail_count.load(), 1);
}

}  // namespace
