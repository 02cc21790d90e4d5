// Path operations and block hashing of the client against a real vozo:
// entries created with exact metadata (links as links), metadata and times
// set without following links, directories made, entries removed; block
// hashing of a remote file gives exactly the local hasher's texts. Version
// gates against the in-test server of an older version.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "common/temp_dir.h"
#include "e2e/vozo_util.h"
#include "libpal/hash/file_hash.h"
#include "libpal/os/entry.h"
#include "libpal/vfile/os_file.h"
#include "libqvsd/vozo_cli.h"
#include "libqvsd/vozo_cli_file.h"
#include "libqvsd/vozo_cli_hash.h"
#include "libqvsd/vozo_cli_path.h"
#include "libqvsd/vozo_version.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link is described itself and not what it points to. A failed call marks the
// test failed but does not stop it: the zeroed struct comes back and later comparisons run against
// zeros.
struct stat lstat_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st;
}

// readlink adds no terminating zero, so the string is built from the returned length. On failure,
// for example when the name is not a link, the result is empty and cannot equal a real target.
std::string link_of(const std::string& p) {
  char buf[4096];
  ssize_t n = readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// As the cases below pair them, type 1 is a directory, 2 a regular file and 0x102 a link. The mode
// carries the file-type bits too, so 0100640 is a regular file with permissions 0640. Times are
// whole seconds.
vozo_meta meta(int32_t type, uint32_t mode, uint64_t mtime, uint64_t atime, uint32_t uid, uint32_t gid) {
  vozo_meta m;
  m.type = type;
  m.mode = mode;
  m.mtime = mtime;
  m.atime = atime;
  m.ctime = 1;
  m.uid = uid;
  m.gid = gid;
  return m;
}

// Runs a real daemon on a fresh directory for each test and connects one client to it. Checks look
// at the served directory directly with system calls, so a wrong answer from the client cannot
// hide a wrong result on disk.
class VozoCliPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The served directory lies one level below the temporary one, which is why files made through
    // `top.write` carry the prefix "root/" while client paths start at "/".
    root = top.path() + "/root";
    fs::create_directories(root);
    v = std::make_unique<e2e::Vozo>(std::vector<std::string>{"root=" + root, "anonymous=1"});
    errp e;
    c = vozo_cli_connect(("qvp://u:p@127.0.0.1:" + std::to_string(v->port()) + "/").c_str(), &e);
    // A fatal failure here makes gtest skip the test body, so the tests can use `c` without
    // checking it.
    ASSERT_NE(c, nullptr) << e.msg;
  }
  // The session ends while the daemon is still running, since `v` is destroyed only later, with
  // the fixture.
  void TearDown() override { vozo_cli_exit(std::move(c)); }

  // Takes a path without its leading slash; callers holding a client path such as "/d" pass
  // `t.path + 1`.
  std::string at(const std::string& rel) const { return root + "/" + rel; }

  // Members are destroyed in reverse order, so the daemon is gone before its directory is removed.
  // Keep `top` ahead of `v`, and `v` ahead of `c`.
  temp_dir top;
  std::string root;
  std::unique_ptr<e2e::Vozo> v;
  std::unique_ptr<vozo_cli> c;
};

// The parents of "/new/deep/f2" and "/d/sub/deeper" are partly absent beforehand, so creation has
// to make them as well.
TEST_F(VozoCliPath, CreatesFilesDirectoriesAndLinksWithTheirMetadata) {
  struct tcase {
    const char* path;
    const char* link;
    vozo_meta m;
    mode_t kind;
  };
  const tcase cases[] = {
      {"/f.txt", "", meta(2, 0100640, 1000000000, 1000000100, 1234, 5678), S_IFREG},
      {"/new/deep/f2", "", meta(2, 0100604, 1100000000, 1100000000, 0, 0), S_IFREG},
      {"/d", "", meta(1, 040750, 1200000000, 1200000005, 4321, 8765), S_IFDIR},
      {"/d/sub/deeper", "", meta(1, 040700, 1300000000, 1300000000, 7, 8), S_IFDIR},
      {"/l_in", "f.txt", meta(0x102, 0120777, 1400000000, 1400000001, 2222, 3333), S_IFLNK},
      // A target is data: never resolved, so one leading out is made as it is.
      {"/l_out", "../../etc/passwd", meta(0x102, 0120777, 1500000000, 1500000000, 0, 0), S_IFLNK},
      {"/l_tab", "a\tb\\c", meta(0x102, 0120777, 1600000000, 1600000000, 0, 0), S_IFLNK},
  };
  for (const tcase& t : cases) {
    SCOPED_TRACE(t.path);
    ASSERT_EQ(vozo_cli_create(c.get(), t.path, t.link, t.m), 0) << c->err.msg;
    // Each entry is checked right after its own creation. Making "/d/sub/deeper" later adds an
    // entry to "/d" and so moves its modification time, which a check after the whole loop would
    // trip over.
    struct stat st = lstat_of(at(t.path + 1));
    EXPECT_EQ(st.st_mode & S_IFMT, t.kind);
    // Linux gives links no permissions of their own to set, so the mode is compared only for files
    // and directories.
    if (t.kind != S_IFLNK) {
      EXPECT_EQ(st.st_mode & 07777, t.m.mode & 07777);
    }
    EXPECT_EQ(st.st_uid, t.m.uid);
    EXPECT_EQ(st.st_gid, t.m.gid);
    EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(t.m.mtime));
    EXPECT_EQ(st.st_atim.tv_sec, static_cast<time_t>(t.m.atime));
    if (t.kind == S_IFLNK) {
      // The target must come back byte for byte, including the tab and the backslash of the
      // "/l_tab" case.
      EXPECT_EQ(link_of(at(t.path + 1)), t.link);
    }
  }
  // A new link replaces a file of that name, as a local creation does.
  ASSERT_EQ(vozo_cli_create(c.get(), "/f.txt", "d", meta(0x102, 0120777, 5, 5, 0, 0)), 0);
  // A non-empty result also proves that the name is now a link, since a regular file would give an
  // empty string.
  EXPECT_EQ(link_of(at("f.txt")), "d");
}

TEST_F(VozoCliPath, CompositePathMakesAnExtendedAttribute) {
  // The attribute needs a file to hang on, so "x" is created first.
  ASSERT_EQ(vozo_cli_create(c.get(), "/x", "", meta(2, 0100644, 100, 100, 0, 0)), 0);
  // The length is given because the text contains zero bytes: 1 for "x", 3 for the marker between
  // zeros, 3 for "tag" and 2 closing zeros make 9. Without it the string would end after "x".
  const std::string zz("x\0X\0tag\0\0", 9);
  ASSERT_EQ(vozo_cli_create_zz(c.get(), zz, "", meta(2, 0100644, 100, 100, 0, 0)), 0) << c->err.msg;
  char buf[16];
  // getxattr returns the size of the value: 0 means the attribute exists and is empty, while a
  // missing one would give -1.
  EXPECT_EQ(getxattr(at("x").c_str(), "user.tag", buf, sizeof buf), 0);
  // The plain form of a composite path is a plain creation.
  ASSERT_EQ(vozo_cli_create_zz(c.get(), std::string("y\0\0", 3), "", meta(1, 040711, 200, 200, 0, 0)), 0);
  // The metadata's type decides what is made: type 1 gives a directory here, although the path
  // form is the same as for a file.
  EXPECT_TRUE(S_ISDIR(lstat_of(at("y")).st_mode));
  EXPECT_EQ(lstat_of(at("y")).st_mode & 07777, 0711u);
  // Other stream kinds are not served.
  EXPECT_EQ(vozo_cli_create_zz(c.get(), std::string("x\0S\0s\0\0", 7), "", meta(2, 0100644, 1, 1, 0, 0)), -1);
  EXPECT_EQ(c->err.code, VERR_NOT_SUPPORTED);
}

// The link and its target get clearly different values, so a call that went through the link would
// show up on the target: its mode would turn from 0600 to 0777 and its owner to 11.
TEST_F(VozoCliPath, SetMetaNeverFollowsALink) {
  top.write("root/t", "target", 0600);
  fs::create_symlink("t", at("l"));
  const struct stat before = lstat_of(at("t"));
  ASSERT_EQ(vozo_cli_set_meta(c.get(), "/l", meta(0x102, 0120777, 1700000000, 1700000001, 11, 12)), 0)
      << c->err.msg;
  struct stat l = lstat_of(at("l"));
  EXPECT_EQ(l.st_uid, 11u);
  EXPECT_EQ(l.st_gid, 12u);
  EXPECT_EQ(l.st_mtim.tv_sec, 1700000000);
  struct stat t = lstat_of(at("t"));
  EXPECT_EQ(t.st_mode, before.st_mode);
  EXPECT_EQ(t.st_uid, before.st_uid);
  EXPECT_EQ(t.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // On the file itself: mode, owner and times; a time of 0 and OS_ID_NONE
  // leave what is there.
  ASSERT_EQ(vozo_cli_set_meta(c.get(), "/t", meta(2, 0100751, 1800000000, 0, 21, OS_ID_NONE)), 0);
  // Read again, because `t` still holds the state from before this call.
  t = lstat_of(at("t"));
  EXPECT_EQ(t.st_mode & 07777, 0751u);
  EXPECT_EQ(t.st_uid, 21u);
  EXPECT_EQ(t.st_gid, before.st_gid);
  EXPECT_EQ(t.st_mtim.tv_sec, 1800000000);
  // Nothing has read the file's content since `before` was taken, and lstat does not move the
  // access time, so equality shows that the 0 was skipped.
  EXPECT_EQ(t.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(vozo_cli_set_meta(c.get(), "/missing", meta(2, 0100644, 1, 1, 0, 0)), -1);
  EXPECT_EQ(c->err.code, VERR_FILE_NOT_FOUND);
}

// The first time passed is the access time and the second the modification time, as the nanosecond
// checks show: 111 lands in atime and 222 in mtime. The last argument chooses between the link
// itself and its target.
TEST_F(VozoCliPath, TimesWithAndWithoutFollowingTheLink) {
  top.write("root/t", "target", 0600);
  fs::create_symlink("t", at("l"));
  const time_t t0 = lstat_of(at("t")).st_mtim.tv_sec;
  ASSERT_EQ(vozo_cli_utime(c.get(), "/l", {1500000000, 111}, {1500000001, 222}, {0, 0}, false), 0) << c->err.msg;
  struct stat l = lstat_of(at("l"));
  EXPECT_EQ(l.st_mtim.tv_sec, 1500000001);
  EXPECT_EQ(l.st_mtim.tv_nsec, 222);
  EXPECT_EQ(l.st_atim.tv_nsec, 111);
  EXPECT_EQ(lstat_of(at("t")).st_mtim.tv_sec, t0);
  ASSERT_EQ(vozo_cli_utime(c.get(), "/l", {1600000000, 5}, {1600000002, 6}, {0, 0}, true), 0) << c->err.msg;
  struct stat t = lstat_of(at("t"));
  EXPECT_EQ(t.st_mtim.tv_sec, 1600000002);
  EXPECT_EQ(t.st_mtim.tv_nsec, 6);
  // Still the value from the first call, so the second one changed the target alone.
  EXPECT_EQ(lstat_of(at("l")).st_mtim.tv_sec, 1500000001);
}

TEST_F(VozoCliPath, MakesDirectoriesAndRemovesEntries) {
  ASSERT_EQ(vozo_cli_mkdirs(c.get(), "/a/b/c"), 0) << c->err.msg;
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  ASSERT_EQ(vozo_cli_mkdirs(c.get(), "/a/b/c"), 0);  // already there
  top.write("root/a/b/c/f", "x");
  top.write("root/keep", "x");
  fs::create_symlink("keep", at("a/lnk"));
  // A file, then a link (its target stays), then a directory with content.
  ASSERT_EQ(vozo_cli_remove2(c.get(), "/a/b/c/f", 0), 0) << c->err.msg;
  EXPECT_FALSE(fs::exists(at("a/b/c/f")));
  ASSERT_EQ(vozo_cli_remove2(c.get(), "/a/lnk", 0), 0);
  // is_symlink looks at the name itself; exists would follow a link and also report false for one
  // whose target is missing.
  EXPECT_FALSE(fs::is_symlink(at("a/lnk")));
  EXPECT_TRUE(fs::exists(at("keep")));
  top.write("root/a/b/c/g", "x");
  EXPECT_EQ(vozo_cli_remove2(c.get(), "/a/b", 0), -1);  // not empty
  // The last argument set to 1 removes the directory with everything below it, where the call
  // above with 0 was refused.
  ASSERT_EQ(vozo_cli_rmdir2(c.get(), "/a", 1), 0) << c->err.msg;
  EXPECT_FALSE(fs::exists(at("a")));
  // The served root itself is refused even with the recursive flag, and the file left in it shows
  // that nothing was emptied before the refusal.
  EXPECT_EQ(vozo_cli_rmdir2(c.get(), "/", 1), -1);
  EXPECT_TRUE(fs::exists(at("keep")));
}

// The local hasher's texts for `path` with the same parameters.
struct local_hash {
  // The hasher reads through this handle, so it has to stay open as long as `h` is in use.
  os_file* f = nullptr;
  errp e;
  file_hash* h = nullptr;
  // Flags, block size, block count and the parallel setting must equal those given to the remote
  // hasher, or the texts cannot be compared.
  local_hash(const std::string& path, uint32_t flags, uint32_t bs, int32_t count, bool parallel) {
    f = os_file_open(path.c_str(), OS_FILE_RDONLY);
    file_hash_param p;
    p.flags = flags;
    p.user = f;
    p.block_size = bs;
    p.block_count = count;
    p.parallel = parallel;
    h = file_hash_open(&p, &e);
  }
  ~local_hash() {
    // The hasher goes first because it was opened on `f`.
    file_hash_close(h);
    os_file_close(f);
  }
  // Hashes the range and then fetches its records, so each call also moves the local hasher on.
  // Call it once per range, in the order the remote side got them, or a later comparison of
  // `state` loses its meaning.
  std::string records(int64_t off, uint32_t len) {
    EXPECT_EQ(file_hash_cal(h, off, len), 0);
    // The buffer starts zero-filled, so the text is read as a C string up to the first zero byte,
    // and a failed fetch that writes nothing gives an empty string.
    std::vector<char> buf(1 << 20);
    EXPECT_GE(file_hash_get_records(h, buf.data(), buf.size()), 0);
    return buf.data();
  }
  std::string state() {
    std::vector<char> buf(1 << 20);
    EXPECT_GE(file_hash_get_ctx(h, buf.data(), buf.size()), 0);
    return buf.data();
  }
};

TEST_F(VozoCliPath, RemoteHashGivesTheLocalHashersTexts) {
  constexpr size_t kSize = 5 << 20;
  std::string data(kSize, '\0');
  // The fixed seed gives the same bytes in each run, so a mismatch can be repeated.
  std::mt19937 rng(7);
  for (char& ch : data) ch = static_cast<char>(rng());
  const std::string path = top.write("root/big", data, 0644);
  struct tcase {
    const char* names;
    uint32_t flags;
    bool parallel;
    bool records_with_range;  // take the records from the range's answer
  };
  const tcase cases[] = {{"pxxh3", FILE_HASH_PXXH3, true, true},
                         {"pxxh3", FILE_HASH_PXXH3, true, false},
                         {"md5,pmd5", FILE_HASH_MD5 | FILE_HASH_PMD5, false, true}};
  // A range is 65536 * 32 bytes, or 2 MiB, so the 5 MiB file is hashed as 2, 2 and 1 MiB. The last
  // range holds 16 blocks and covers the case of fewer blocks than the count given at the start.
  constexpr uint32_t kBs = 65536, kCount = 32, kRange = kBs * kCount;
  for (const tcase& t : cases) {
    SCOPED_TRACE(std::string(t.names) + (t.parallel ? " parallel" : "") + (t.records_with_range ? " with" : ""));
    // Built anew for each case, so that it starts as empty as the remote hasher set up on the new
    // handle.
    local_hash local(path, t.flags, kBs, kCount, t.parallel);
    vozo_file* f = vozo_cli_open(c.get(), "/big", OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr) << c->err.msg;
    ASSERT_EQ(vozo_cli_hash_init(f, kCount, kBs, t.parallel ? 1 : 0, t.names), 0) << c->err.msg;
    for (int64_t off = 0; off < static_cast<int64_t>(kSize); off += kRange) {
      // At offset 4194304 only 1048576 bytes are left, which is less than kRange.
      const uint32_t len = static_cast<uint32_t>(std::min<int64_t>(kRange, kSize - off));
      std::string remote;
      // With a size limit the range call returns the records itself and a positive result. With 0
      // it returns 0 and leaves the records to be fetched by a second call; both ways must give
      // the same text.
      if (t.records_with_range) {
        ASSERT_GT(vozo_cli_hash_block(f, off, len, &remote, 0x80000), 0) << c->err.msg;
      } else {
        ASSERT_EQ(vozo_cli_hash_block(f, off, len, &remote, 0), 0) << c->err.msg;
        ASSERT_GT(vozo_cli_hash_records(f, kCount, &remote, 0x80000), 0) << c->err.msg;
      }
      EXPECT_EQ(remote, local.records(off, len)) << off;
    }
    std::string state;
    ASSERT_GT(vozo_cli_hash_get2(f, &state, 0x80000), 0) << c->err.msg;
    EXPECT_EQ(state, local.state());
    // Past the end: the local hasher's refusal.
    std::string none;
    // The offset equals the file size, so it is the first position with nothing to hash.
    EXPECT_EQ(vozo_cli_hash_block(f, kSize, kBs, &none, 0x80000), -1);
    EXPECT_EQ(c->err.code, VERR_EOF);
    EXPECT_EQ(c->err.msg, std::string("Reached the end of the file."));
    ASSERT_EQ(vozo_cli_close(f, nullptr), 0);
  }
}

// Ranges asked together: each answer carries its own range's list, a range
// past the end fails alone, and the context stays in step afterwards.
TEST_F(VozoCliPath, HashRangesInFlightTogether) {
  constexpr size_t kSize = 5 << 20;
  std::string data(kSize, '\0');
  std::mt19937 rng(9);
  for (char& ch : data) ch = static_cast<char>(rng());
  const std::string path = top.write("root/big", data, 0644);
  // Here a range is 1 MiB, so the file holds exactly five of them.
  constexpr uint32_t kBs = 65536, kCount = 16, kRange = kBs * kCount;
  local_hash local(path, FILE_HASH_PXXH3, kBs, kCount, true);
  vozo_file* f = vozo_cli_open(c.get(), "/big", OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr) << c->err.msg;
  ASSERT_EQ(vozo_cli_hash_init(f, kCount, kBs, 1, "pxxh3"), 0) << c->err.msg;
  // The third range starts at the 5 MiB end of the file and is the one that fails. It sits in the
  // middle so that the answers after it show whether they are still matched to their own ranges.
  // The range at 3 MiB is left out, so the list also has a gap.
  const std::vector<vozo_hash_range> ranges = {
      {0, kRange}, {kRange, kRange}, {int64_t{kSize}, kBs}, {2 * kRange, kRange}, {4 * kRange, kRange}};
  std::vector<vozo_hash_reply> out;
  // The result is 5 although one range fails: it counts the answers, and success is read from each
  // entry's status.
  ASSERT_EQ(vozo_cli_hash_ranges(f, ranges, &out, 0x80000), 5);
  ASSERT_EQ(out.size(), 5u);
  // The local hasher is given the same four good ranges in the same order, which keeps its state
  // comparable with the remote one below.
  for (size_t i : {0u, 1u, 3u, 4u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].status, VOZO_OK);
    EXPECT_EQ(out[i].list, local.records(ranges[i].off, ranges[i].len));
  }
  EXPECT_EQ(out[2].status, VOZO_SRV_ERR);
  EXPECT_TRUE(out[2].list.empty());
  std::string state;
  ASSERT_GT(vozo_cli_hash_get2(f, &state, 0x80000), 0) << c->err.msg;
  EXPECT_EQ(state, local.state());
  ASSERT_EQ(vozo_cli_close(f, nullptr), 0);
}

// A destination under block repair is open for writing: its temporary
// starts as a copy of the file, and hashing it gives the file's digests.
TEST_F(VozoCliPath, HashOfAFileOpenForWritingIsThatOfItsContent) {
  std::string data(3 << 20, '\0');
  std::mt19937 rng(11);
  for (char& ch : data) ch = static_cast<char>(rng());
  const std::string path = top.write("root/dst", data, 0644);
  constexpr uint32_t kBs = 65536, kCount = 32;
  local_hash local(path, FILE_HASH_PXXH3, kBs, kCount, true);
  // No truncate flag is passed, so the existing content is kept and there is something to hash.
  vozo_file* f = vozo_cli_open(c.get(), "/dst", OS_FILE_RDWR | OS_FILE_CREATE);
  ASSERT_NE(f, nullptr) << c->err.msg;
  ASSERT_EQ(vozo_cli_hash_init(f, kCount, kBs, 1, "pxxh3"), 0) << c->err.msg;
  std::string remote;
  // The offsets are 0 and 2 MiB with 1 MiB each, so the middle of the 3 MiB file is skipped and
  // the second range ends exactly at its end.
  for (uint32_t off : {0u, 1u << 21}) {
    SCOPED_TRACE(off);
    ASSERT_GT(vozo_cli_hash_block(f, off, 1 << 20, &remote, 0x80000), 0) << c->err.msg;
    EXPECT_EQ(remote, local.records(off, 1 << 20));
  }
  vozo_cli_close(f, nullptr);
}

TEST_F(VozoCliPath, BlockExchangesAreNotServed) {
  top.write("root/x", "abc");
  vozo_file* f = vozo_cli_open(c.get(), "/x", OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  char out[16];
  for (int code : {VOZO_CODE_BLOCK_X1, VOZO_CODE_BLOCK_X2}) {
    EXPECT_EQ(vozo_cli_block_exchange(f, code, "12345678", 8, out, sizeof out), -1);
    EXPECT_EQ(c->err.msg, std::string(VOZO_UNSUPPORTED_TEXT));
  }
  // A code the client uses elsewhere, but not one of the block exchanges, is refused by this call
  // too.
  EXPECT_EQ(vozo_cli_block_exchange(f, VOZO_CODE_HASH_BLOCK, "1", 1, out, sizeof out), -1);
  vozo_cli_close(f, nullptr);
}

// A daemon that does not run as root gives created entries no owner of the
// client's, and changes an owner only when asked for a different one.
TEST(VozoCliPathUser, OwnersOnlyWhereTheDaemonMaySetThem) {
  temp_dir top;
  const std::string root = top.path() + "/root";
  fs::create_directories(root);
  // The daemon will run under this id and must be able to create entries here. Giving the
  // directory away needs privileges, so the test itself has to run as root.
  ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
  // setpriv drops user, group and extra groups and then starts the daemon. Port 0 lets the system
  // pick a free port, which is why the port has to be read from the daemon's output.
  e2e::Child vozo("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", VOZO_BIN,
                                       "listen=127.0.0.1", "port=0", "root=" + root, "anonymous=1"});
  // Output may arrive in pieces, so each round asks for at least one byte more than is held, until
  // the first line is complete. If a read fails the loop ends and the assertion on the colon
  // reports what came.
  while (vozo.result().out.find('\n') == std::string::npos) {
    if (!vozo.read_until(vozo.result().out.size() + 1, 5000)) break;
  }
  const std::string& line = vozo.result().out;
  const size_t colon = line.rfind(':', line.find('\n'));
  ASSERT_NE(colon, std::string::npos) << line << vozo.result().err;
  errp e;
  const std::string url = "qvp://u:p@127.0.0.1:" + std::to_string(std::stoi(line.substr(colon + 1))) + "/";
  auto c = vozo_cli_connect(url.c_str(), &e);
  ASSERT_NE(c, nullptr) << e.msg;
  ASSERT_EQ(vozo_cli_create(c.get(), "/f", "", meta(2, 0100640, 1000, 1000, 1234, 5678)), 0) << c->err.msg;
  struct stat st = lstat_of(root + "/f");
  // The ids 1234 and 5678 were sent and the creation succeeded, yet the entry belongs to the
  // daemon's own user and group.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  // Its own ids: no owner change is tried, the mode is set.
  ASSERT_EQ(vozo_cli_set_meta(c.get(), "/f", meta(2, 0100604, 0, 0, 65534, 65534)), 0) << c->err.msg;
  EXPECT_EQ(lstat_of(root + "/f").st_mode & 07777, 0604u);
  // Another owner: refused by the system, and reported.
  EXPECT_EQ(vozo_cli_set_meta(c.get(), "/f", meta(2, 0100604, 0, 0, 0, 65534)), -1);
  // The refused change left the owner as it was.
  EXPECT_EQ(lstat_of(root + "/f").st_uid, 65534u);
  vozo_cli_exit(std::move(c));
}

// Gates: refused before anything is sent below the version; sent from it.
TEST(VozoCliPathGate, OldServersGetNoRequest) {
  // Each row gives a server version, a call, and whether that call's text code may reach the
  // server.
  struct tcase {
    const char* ver;
    std::function<int(vozo_cli*, vozo_file*)> call;
    int code;  // the text code that must (or must not) be sent
    bool sent;
  };
  // Versions come in neighbouring pairs around each gate. For hash set-up the block count matters
  // too: 1.6.2 takes 1023 blocks but not 2048, which 1.6.3 takes, while 1.5.8 is refused even for
  // 1.
  const tcase cases[] = {
      {"1.7.7", [](vozo_cli* c, vozo_file*) { return vozo_cli_remove2(c, "/a", 0); }, VOZO_CODE_REMOVE2, false},
      {"1.7.8", [](vozo_cli* c, vozo_file*) { return vozo_cli_remove2(c, "/a", 0); }, VOZO_CODE_REMOVE2, true},
      {"1.7.7", [](vozo_cli* c, vozo_file*) { return vozo_cli_rmdir2(c, "/a", 0); }, VOZO_CODE_RMDIR2, false},
      {"1.7.8", [](vozo_cli* c, vozo_file*) { return vozo_cli_rmdir2(c, "/a", 0); }, VOZO_CODE_RMDIR2, true},
      {"1.5.8", [](vozo_cli*, vozo_file* f) { return vozo_cli_hash_init(f, 1, 4096, 1, "pxxh3"); },
       VOZO_CODE_HASH_INIT, false},
      {"1.6.2", [](vozo_cli*, vozo_file* f) { return vozo_cli_hash_init(f, 2048, 4096, 1, "pxxh3"); },
       VOZO_CODE_HASH_INIT, false},
      {"1.6.2", [](vozo_cli*, vozo_file* f) { return vozo_cli_hash_init(f, 1023, 4096, 1, "pxxh3"); },
       VOZO_CODE_HASH_INIT, true},
      {"1.6.3", [](vozo_cli*, vozo_file* f) { return vozo_cli_hash_init(f, 2048, 4096, 1, "pxxh3"); },
       VOZO_CODE_HASH_INIT, true},
      {"1.6.7", [](vozo_cli*, vozo_file* f) { std::string o; return vozo_cli_hash_get2(f, &o, 100); },
       VOZO_CODE_HASH_GET2, false},
      {"1.6.8", [](vozo_cli*, vozo_file* f) { std::string o; return vozo_cli_hash_get2(f, &o, 100); },
       VOZO_CODE_HASH_GET2, true},
  };
  for (const tcase& t : cases) {
    SCOPED_TRACE(std::string(t.ver) + " " + std::to_string(t.code));
    test_server s;
    s.version = t.ver;
    s.start();
    errp e;
    auto c = vozo_cli_connect(s.url().c_str(), &e);
    ASSERT_NE(c, nullptr) << e.msg;
    // A handle filled in by hand, with no open request sent: the calls under test get only the
    // client and a descriptor number.
    vozo_file f;
    f.cli = c.get();
    f.fd = 0x1f;
    // The result is -1 whether the client's gate or the server refuses, so it tells nothing about
    // the gate. The codes the server recorded decide that below.
    EXPECT_EQ(t.call(c.get(), &f), -1);  // the in-test server serves neither
    std::vector<int> codes;
    {
      // The server shares this list with the test, so it is copied under the lock and searched
      // afterwards without it.
      std::lock_guard g(s.mu);
      codes = s.codes;
    }
    const bool sent = std::find(codes.begin(), codes.end(), t.code) != codes.end();
    EXPECT_EQ(sent, t.sent);
    if (!t.sent) {
      EXPECT_EQ(c->err.code, VERR_NOT_IMPLEMENTED);
      EXPECT_EQ(c->err.msg, std::string(VOZO_VER_TOO_OLD));
    } else if (t.code == VOZO_CODE_HASH_INIT) {
      std::lock_guard g(s.mu);
      // The descriptor leads the request text in hexadecimal without a prefix, followed by a tab:
      // 0x1f becomes "1f".
      EXPECT_EQ(s.texts.back().substr(0, 3), "1f\t");
    }
    vozo_cli_exit(std::move(c));
  }
}

}  // namespace
