// Copy and sync with a remote source, a remote destination and both remote
// (two vozo daemons), on a tree with small, big, empty and hard-linked
// files, symbolic links, a FIFO, a socket and extended attributes: the destination must equal
// the source entry for entry (kind, mode, owner, time, content or target,
// attributes, hard-link peers). A sync after edits (changed content and
// mode, a deleted file, a new directory) repairs it to the source again.
// A pull of many small files with attributes, whose files are written side
// by side, lands every file before its attribute.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "e2e/e2e_tree.h"
#include "e2e/e2e_util.h"
#include "e2e/vozo_util.h"

namespace {

using namespace e2e;

// The tree: block size 64 KiB, so that files above 32 KiB are streamed and
// the others travel in batches.
void make_tree(const std::string& r) {
  fs::create_directories(r + "/sub/deep");
  write_file(r + "/small.txt", "small\n");
  write_file(r + "/empty", "");
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  write_file(r + "/big.bin", big);
  write_file(r + "/sub/huge.bin", big + big + big);
  write_file(r + "/sub/deep/leaf", "leaf");
  ASSERT_EQ(link((r + "/big.bin").c_str(), (r + "/hard.bin").c_str()), 0);
  write_file(r + "/sub/note", "note\n");
  ASSERT_EQ(link((r + "/sub/note").c_str(), (r + "/note_peer").c_str()), 0);
  ASSERT_EQ(symlink("small.txt", (r + "/rel_link").c_str()), 0);
  ASSERT_EQ(symlink("/nowhere/at/all", (r + "/sub/abs_link").c_str()), 0);
  // Special entries stay special on the far side (nothing carries a device
  // number there, so devices are left to the local copy's tests).
  ASSERT_EQ(mkfifo((r + "/sub/pipe").c_str(), 0620), 0);
  ASSERT_EQ(mknod((r + "/sock").c_str(), S_IFSOCK | 0600, 0), 0);
  ASSERT_EQ(setxattr((r + "/small.txt").c_str(), "user.colour", "blue", 4, 0), 0);
  ASSERT_EQ(setxattr((r + "/sub").c_str(), "user.dir", "d", 1, 0), 0);
  chmod((r + "/small.txt").c_str(), 0640);
  // Old times, so that an edit is far newer than the comparison's slack.
  struct timespec old[2] = {{978307200, 0}, {978307200, 0}};
  for (const char* p : {"/sub/deep", "/small.txt", "/big.bin", "/sub/huge.bin", "/sub/note"}) {
    utimensat(AT_FDCWD, (r + p).c_str(), old, AT_SYMLINK_NOFOLLOW);
  }
}

// Changes a sync must carry over. The hard-linked files change in place, so
// both names of each pair see the new content; the destination writes the
// first name anew, and its peer must follow.
void edit_tree(const std::string& r) {
  write_file(r + "/big.bin", read_file(r + "/big.bin") + "grown");
  write_file(r + "/sub/note", "note, longer now\n");
  std::string huge = read_file(r + "/sub/huge.bin");
  huge.replace(500000, 4, "EDIT");
  write_file(r + "/sub/huge.bin", huge);
  write_file(r + "/small.txt", "changed\n");
  chmod((r + "/big.bin").c_str(), 0600);
  fs::remove(r + "/empty");
  fs::create_directories(r + "/new");
  write_file(r + "/new/file", "new");
}

void expect_same_tree(const std::string& a, const std::string& b) {
  auto sa = snapshot(a);
  auto sb = snapshot(b);
  sa.erase(".");  // the roots themselves differ in time
  sb.erase(".");
  ASSERT_EQ(sa.size(), sb.size());
  for (const auto& [path, e] : sa) {
    SCOPED_TRACE(path);
    auto it = sb.find(path);
    ASSERT_NE(it, sb.end());
    EXPECT_EQ(e.kind, it->second.kind);
    EXPECT_EQ(e.mode, it->second.mode);
    EXPECT_EQ(e.uid, it->second.uid);
    EXPECT_EQ(e.gid, it->second.gid);
    if (e.kind != 'd') {
      EXPECT_EQ(e.mtime, it->second.mtime);
    }
    EXPECT_TRUE(e.data == it->second.data) << "content differs";
    EXPECT_EQ(e.xattr, it->second.xattr);
    EXPECT_EQ(e.peers, it->second.peers);
  }
}

class RemoteDirections : public ::testing::TestWithParam<const char*> {
 protected:
  TempDir work, etc;
  std::string users = etc.write("users.ini", "[alice]\npasswd=pw\n", 0600);
};

// direction 1: remote source; 2: remote destination; 3: both remote.
TEST_P(RemoteDirections, CopyThenSyncGiveAnExactDestination) {
  const std::string mode = GetParam();
  Served a(work.path() + "/a", users);
  Served b(work.path() + "/b", users);
  const std::string local = work.path() + "/local";
  make_tree(local);
  if (testing::Test::HasFatalFailure()) return;
  const std::vector<std::string> common{"flag=xattr,hardlinks", "bs=65536"};
  struct Run {
    const char* name;
    std::string from, to;  // what zidi is given
    std::string src, dst;  // where the test sees the trees
  };
  const Run runs[] = {
      {"local to remote", local, a.url("/t"), local, a.root + "/t"},
      {"remote to local", a.url("/t"), work.path() + "/back", a.root + "/t", work.path() + "/back"},
      {"remote to remote", a.url("/t"), b.url("/deeper/t"), a.root + "/t", b.root + "/deeper/t"},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args{"mode=" + mode, "if=" + r.from, "of=" + r.to};
    args.insert(args.end(), common.begin(), common.end());
    Result res = run_zidi(args);
    ASSERT_EQ(res.status, 0) << res.err;
    expect_same_tree(r.src, r.dst);
  }
  // Edit the source and sync every direction again.
  edit_tree(local);
  for (const Run& r : runs) {
    SCOPED_TRACE(std::string("after edits: ") + r.name);
    std::vector<std::string> args{"mode=sync", "if=" + r.from, "of=" + r.to};
    args.insert(args.end(), common.begin(), common.end());
    Result res = run_zidi(args);
    ASSERT_EQ(res.status, 0) << res.err;
    expect_same_tree(r.src, r.dst);
  }
  EXPECT_FALSE(fs::exists(b.root + "/deeper/t/empty"));
}

INSTANTIATE_TEST_SUITE_P(Modes, RemoteDirections, ::testing::Values("cp", "sync"));

// The round trip is measured (200 ms of probe pauses) only when file
// blocks move, and then once per side, however many connections the side
// opens: small files alone never wait for it.
TEST_F(RemoteDirections, EachSideMeasuresItsRoundTripOnceAndOnlyForBlocks) {
  Served a(work.path() + "/a", users);
  Served b(work.path() + "/b", users);
  fs::create_directories(a.root + "/t");
  write_file(a.root + "/t/f", "f");
  auto measured = [&] {
    Result res = run_zidi({"mode=sync", "level=dbg", "if=" + a.url("/t"), "of=" + b.url("/t")}, true);
    EXPECT_EQ(res.status, 0) << res.err;
    size_t n = 0;
    for (size_t at = res.err.find("net_measure_rtt_bs="); at != std::string::npos;
         at = res.err.find("net_measure_rtt_bs=", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(measured(), 0u);
  write_file(a.root + "/t/big", std::string(3 << 20, 'b'));
  EXPECT_EQ(measured(), 2u);
  expect_same_tree(a.root + "/t", b.root + "/t");
}

// A pull writes the small files it receives side by side; each file's
// attribute entry must still find its file in place (a first copy), or the
// file it replaced (a sync that rewrites every file and attribute).
TEST_F(RemoteDirections, PulledSmallFilesKeepTheirAttributes) {
  Served a(work.path() + "/a", users);
  const std::string src = a.root + "/t";
  auto fill = [&](const std::string& tag) {
    for (int d = 0; d < 3; ++d) {
      const std::string dir = src + "/d" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < 40; ++f) {
        const std::string path = dir + "/f" + std::to_string(f);
        write_file(path, tag + std::string(static_cast<size_t>(100 + 37 * f), static_cast<char>('a' + f % 26)));
        const std::string value = tag + std::to_string(d * 100 + f);
        ASSERT_EQ(setxattr(path.c_str(), "user.tag", value.data(), value.size(), 0), 0);
        struct timespec times[2] = {{978307200 + f, 0}, {978307200 + f, 0}};
        if (tag != "old") times[0].tv_sec = times[1].tv_sec = 1000000000 + f;
        utimensat(AT_FDCWD, path.c_str(), times, 0);
      }
    }
  };
  fill("old");
  if (testing::Test::HasFatalFailure()) return;
  const std::string back = work.path() + "/back";
  Result res = run_zidi({"mode=cp", "if=" + a.url("/t"), "of=" + back, "flag=xattr"});
  ASSERT_EQ(res.status, 0) << res.err;
  expect_same_tree(src, back);
  fill("new");  // every file and value changes
  if (testing::Test::HasFatalFailure()) return;
  res = run_zidi({"mode=sync", "if=" + a.url("/t"), "of=" + back, "flag=xattr"});
  ASSERT_EQ(res.status, 0) << res.err;
  expect_same_tree(src, back);
}

}  // namespace
