// End to end: special entries and sparse files between two local trees.
// Device nodes keep their device numbers when the run may make them (root)
// and are failed entries (exit 2) when it may not; a Unix socket is
// recreated; a 1 GiB file holding 4 KiB of data is copied with its holes
// and compared by `cmp`.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_tree.h"
#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;

// Builds special entries and a sparse file in a temporary source tree, runs zidi as a child
// process, and judges the result by exit status, summary counters and lstat of the copies. The
// special-entry tests share a fixture that fills the source before each test and leaves the
// destination path uncreated. One runs with the test's own privileges and then syncs again over a
// tampered node; the other drops to an unprivileged id first. The sparse test stands apart with
// its own directories and checks allocated blocks as well as contents.
struct stat lstat_of(const fs::path& p) {
  struct stat sb {};
  // A failed lstat is recorded but does not stop the test, so the caller then compares the zeroed
  // struct.
  EXPECT_EQ(lstat(p.c_str(), &sb), 0) << p;
  return sb;
}

// A Unix socket made by binding a socket to `p` (left without a listener).
void make_socket(const fs::path& p) {
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below also takes the terminating NUL.
  ASSERT_LT(p.string().size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, p.c_str(), p.string().size() + 1);
  // bind is what creates the entry in the file system; closing the descriptor does not remove it.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(s);
}

// Parsing stops at the first non-digit, so "o_fail_count=2" followed by a newline gives 2; a
// missing key gives -1.
long long summary_count(const e2e::Result& r, const std::string& key) {
  const size_t pos = r.err.find(key + "=");
  return pos == std::string::npos ? -1 : std::stoll(r.err.substr(pos + key.size() + 1));
}

struct SpecialE2E : ::testing::Test {
  e2e::TempDir tmp;
  fs::path src = fs::path(tmp.path()) / "src";
  fs::path dst = fs::path(tmp.path()) / "dst";

  void SetUp() override {
    fs::create_directories(src / "dev");
    // Making device nodes needs privilege, so without it setup fails here and the test body does
    // not run.
    ASSERT_EQ(mknod((src / "dev" / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((src / "dev" / "loop200").c_str(), S_IFBLK | 0660, makedev(7, 200)), 0);
    ASSERT_EQ(mkfifo((src / "fifo").c_str(), 0644), 0);
    make_socket(src / "sock");
    e2e::write_file((src / "file").string(), "data");
  }

  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> all{"if=" + src.string(), "of=" + dst.string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

TEST_F(SpecialE2E, RootCopiesDeviceNumbersAndSockets) {
  e2e::Result r = e2e::run_zidi(args({"mode=cp"}));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"dev/null", "dev/loop200", "fifo", "sock"}) {
    SCOPED_TRACE(name);
    const struct stat a = lstat_of(src / name);
    const struct stat b = lstat_of(dst / name);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_rdev, b.st_rdev);
    EXPECT_EQ(a.st_mtime, b.st_mtime);
  }
  // Literal numbers, so the check does not rest on the source tree alone.
  EXPECT_EQ(major(lstat_of(dst / "dev" / "null").st_rdev), 1u);
  EXPECT_EQ(minor(lstat_of(dst / "dev" / "null").st_rdev), 3u);
  EXPECT_TRUE(S_ISBLK(lstat_of(dst / "dev" / "loop200").st_mode));
  EXPECT_EQ(major(lstat_of(dst / "dev" / "loop200").st_rdev), 7u);
  EXPECT_EQ(minor(lstat_of(dst / "dev" / "loop200").st_rdev), 200u);

  // A node with a wrong number but the same time and mode (as an older copy
  // made them) is replaced by the sync; then nothing is left to do.
  const struct stat before = lstat_of(dst / "dev" / "null");
  fs::remove(dst / "dev" / "null");
  ASSERT_EQ(mknod((dst / "dev" / "null").c_str(), S_IFCHR | 0666, makedev(0, 0)), 0);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (dst / "dev" / "null").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  r = e2e::run_zidi(args({"mode=sync", "flag=file_ops"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // Exactly one line is expected, although swapping the node also changed the modification time of
  // its parent directory.
  EXPECT_EQ(r.out, "P " + (dst / "dev" / "null").string() + "\n");
  EXPECT_EQ(lstat_of(dst / "dev" / "null").st_rdev, makedev(1, 3));
  r = e2e::run_zidi(args({"mode=sync", "flag=file_ops"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(SpecialE2E, UnprivilegedRunCountsDeviceNodesAsFailed) {
  fs::create_directories(dst);
  // The unprivileged run must own the destination root to create entries in it.
  ASSERT_EQ(chown(dst.c_str(), 65534, 65534), 0);
  // Leaving uid 0 takes away the right to make device nodes, while FIFOs and sockets need no
  // privilege.
  e2e::Result r = e2e::run_bin("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                    e2e::default_zidi().bin(), "mode=cp", "flag=counters",
                                                    "if=" + src.string(), "of=" + dst.string()});
  EXPECT_EQ(r.status, 2) << r.err;
  // The two are dev/null and dev/loop200.
  EXPECT_EQ(summary_count(r, "o_fail_count"), 2) << r.err;
  // symlink_status does not follow links, so even a dangling link left here would count as
  // present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "dev" / "null"))) << "a node made without its number";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "dev" / "loop200")));
  // Everything else arrived.
  EXPECT_TRUE(S_ISFIFO(lstat_of(dst / "fifo").st_mode));
  EXPECT_TRUE(S_ISSOCK(lstat_of(dst / "sock").st_mode));
  EXPECT_TRUE(fs::is_regular_file(dst / "file"));
}

TEST(SparseE2E, OneGibFileWithFourKibOfDataKeepsItsHoles) {
  e2e::TempDir tmp;
  const fs::path src = fs::path(tmp.path()) / "src";
  const fs::path dst = fs::path(tmp.path()) / "dst";
  fs::create_directories(src);
  const fs::path big = src / "sparse";
  const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'z');
  // Writing at 500 MiB into an empty file leaves a hole before the block; the ftruncate below adds
  // another after it, up to 1 GiB.
  ASSERT_EQ(pwrite(fd, block.data(), block.size(), 500LL << 20), 4096);
  ASSERT_EQ(ftruncate(fd, 1LL << 30), 0);
  close(fd);
  // st_blocks counts 512-byte units whatever the file system's block size: 4 KiB of data is 8
  // units, a fully allocated file 2097152.
  if (lstat_of(big).st_blocks * 512 >= (1LL << 30)) GTEST_SKIP() << "no holes on this file system";

  e2e::Result r = e2e::run_zidi({"mode=cp", "flag=counters", "if=" + src.string(), "of=" + dst.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const struct stat out = lstat_of(dst / "sparse");
  EXPECT_EQ(out.st_size, 1LL << 30);
  // 1 MiB leaves room for allocation overhead above the 4 KiB of data, yet is far below a filled
  // file.
  EXPECT_LE(out.st_blocks * 512, 1LL << 20) << "the holes were filled";
  EXPECT_LT(summary_count(r, "total_write"), 1LL << 20) << r.err;
  // Holes read as zeros, so cmp also catches data that landed at the wrong offset.
  e2e::Child cmp("/usr/bin/cmp", {big.string(), (dst / "sparse").string()});
  EXPECT_EQ(cmp.finish(120000).status, 0) << "contents differ";

  r = e2e::run_zidi({"mode=sync", "flag=counters", "if=" + src.string(), "of=" + dst.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The copy must look unchanged to a second sync, holes included, so no byte is written again.
  EXPECT_EQ(summary_count(r, "total_write"), 0) << r.err;
}

}  // namespace
