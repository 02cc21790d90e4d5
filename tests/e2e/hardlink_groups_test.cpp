// A sync with flag=hardlinks leaves the destination's names grouped on
// inodes exactly as the source's, in all four directions, after the source
// changed its groups: a link broken (a name replaced by a copy of the same
// bytes and time, an empty, a small and a big file), two equal files
// joined into one, a member renamed, and the first name of a group across
// two directories rewritten with its old time. A name left on a shared
// inode would change with the other names at the next edit. A sync right
// after a sync has nothing to do, also where the two file systems list
// names in different orders.
//
// A file the destination keeps as current but shares with names the source
// does not link with it is written apart before its mode or an attribute
// changes: in place, the change would reach those other names. A group
// whose first name the destination keeps as another entry (a copy keeps a
// directory, no_overwrite a FIFO) gets its file under its next name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "e2e/e2e_directions.h"
#include "e2e/e2e_tree.h"
#include "e2e/e2e_util.h"
#include "e2e/vozo_util.h"

namespace {

using namespace e2e;

constexpr long kOld = 978307200;  // 2001-01-01

void set_old_time(const std::string& path) {
  struct timespec t[2] = {{kOld, 0}, {kOld, 0}};
  utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

void hard_link(const std::string& from, const std::string& to) { ASSERT_EQ(link(from.c_str(), to.c_str()), 0); }

// Replaces `path` by an independent copy of its content and time.
void break_link(const std::string& path) {
  const std::string data = read_file(path);
  ASSERT_EQ(unlink(path.c_str()), 0);
  write_file(path, data);
  set_old_time(path);
}

void make_tree(const std::string& r) {
  fs::create_directories(r + "/a");
  fs::create_directories(r + "/b");
  write_file(r + "/a/x", "hello\n");
  hard_link(r + "/a/x", r + "/a/x3");
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  write_file(r + "/a/big1", big);
  hard_link(r + "/a/big1", r + "/a/big2");
  write_file(r + "/a/y", "same\n");
  write_file(r + "/a/z", "same\n");
  write_file(r + "/b/g1", "group\n");
  hard_link(r + "/b/g1", r + "/b/g2");
  write_file(r + "/a/q", "q\n");
  hard_link(r + "/a/q", r + "/b/q_peer");
  write_file(r + "/a/e1", "");
  hard_link(r + "/a/e1", r + "/a/e2");
  for (const char* p : {"/a/x", "/a/big1", "/a/y", "/a/z", "/b/g1", "/a/q", "/a/e1"}) set_old_time(r + p);
}

void change_groups(const std::string& r) {
  break_link(r + "/a/x3");
  break_link(r + "/a/big2");
  // An empty file made from its metadata alone must not truncate or chmod
  // the file it leaves.
  break_link(r + "/a/e2");
  chmod((r + "/a/e2").c_str(), 0600);
  ASSERT_EQ(unlink((r + "/a/z").c_str()), 0);
  hard_link(r + "/a/y", r + "/a/z");
  fs::rename(r + "/b/g2", r + "/b/g3");
  // New bytes, old time: only the size tells the first name changed.
  write_file(r + "/a/q", "rewritten\n");
  set_old_time(r + "/a/q");
}

// A directory on the memory file system, removed with its content.
struct ShmDir {
  std::string path;
  ShmDir() {
    char tmpl[] = "/dev/shm/zidi_test_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

class HardLinkGroups : public ::testing::Test {
 protected:
  TempDir work, etc;
  std::string users = etc.write("users.ini", "[alice]\npasswd=pw\n", 0600);
};

TEST_F(HardLinkGroups, SyncFollowsTheSourcesGroupsInEveryDirection) {
  Served a(work.path() + "/a", users);
  Served b(work.path() + "/b", users);
  std::vector<std::pair<Direction, std::string>> cases;
  for (const Direction& d : four_directions(work.path(), a, b, "groups")) cases.emplace_back(d, "hardlinks");
  // Writing in place must not reach the names the source no longer links.
  for (const Direction& d : four_directions(work.path(), a, b, "inplace")) cases.emplace_back(d, "hardlinks,inplace");
  // Another file system lists a directory's names in another order, so the
  // two sides name different first paths for one group.
  ShmDir other_fs;
  ASSERT_FALSE(other_fs.path.empty()) << "no /dev/shm";
  const std::string shm = other_fs.path + "/dst";
  cases.emplace_back(Direction{"local to tmpfs", work.path() + "/shm_src", shm, work.path() + "/shm_src", shm},
                     "hardlinks");
  for (const auto& [d, flags] : cases) {
    SCOPED_TRACE(d.name + " flag=" + flags);
    make_tree(d.src);
    if (HasFatalFailure()) return;
    const std::vector<std::string> args{"mode=sync", "if=" + d.from, "of=" + d.to, "flag=" + flags, "bs=65536"};
    // After each sync a second one finds nothing to do.
    std::vector<std::string> again = args;
    again[3] += ",file_ops";
    Result res = run_zidi(args);
    ASSERT_EQ(res.status, 0) << res.err;
    expect_same_tree(d.src, d.dst);
    res = run_zidi(again);
    EXPECT_EQ(res.out, "");
    change_groups(d.src);
    if (HasFatalFailure()) return;
    res = run_zidi(args);
    ASSERT_EQ(res.status, 0) << res.err;
    expect_same_tree(d.src, d.dst);
    res = run_zidi(again);
    EXPECT_EQ(res.out, "");
    // A later edit of one name reaches only the names it is linked to.
    write_file(d.dst + "/a/x", "edited\n");
    EXPECT_EQ(read_file(d.dst + "/a/x3"), "hello\n");
  }
}

// The destination links f, g and keep/h; the source has f and g as two
// files of the same bytes and time, f with another mode and an attribute.
void make_shared_destination(const std::string& src, const std::string& dst) {
  fs::create_directories(src + "/a");
  fs::create_directories(dst + "/a/keep");
  for (const char* n : {"/a/f", "/a/g"}) {
    write_file(src + n, "same bytes\n");
    set_old_time(src + n);
  }
  chmod((src + "/a/f").c_str(), 0750);
  ASSERT_EQ(setxattr((src + "/a/f").c_str(), "user.k", "v", 1, 0), 0);
  write_file(dst + "/a/f", "same bytes\n");
  set_old_time(dst + "/a/f");
  chmod((dst + "/a/f").c_str(), 0644);
  hard_link(dst + "/a/f", dst + "/a/g");
  hard_link(dst + "/a/f", dst + "/a/keep/h");
}

TEST_F(HardLinkGroups, AKeptFileSharedOnlyInTheDestinationIsChangedApart) {
  Served a(work.path() + "/a", users);
  Served b(work.path() + "/b", users);
  struct Case {
    const char* mode;
    bool keeps_extra;  // a copy mode: keep/h stays
  };
  const Case cases[] = {{"sync", false},
                        {"sync_diff_size_date_hash", false},
                        {"copy_diff_size_date", true},
                        {"copy_newer", true}};
  for (const Case& c : cases) {
    for (const Direction& d : four_directions(work.path(), a, b, c.mode)) {
      SCOPED_TRACE(d.name + " mode=" + c.mode);
      make_shared_destination(d.src, d.dst);
      if (HasFatalFailure()) return;
      const Result res = run_zidi({std::string("mode=") + c.mode, "if=" + d.from, "of=" + d.to, "flag=hardlinks,xattr"});
      ASSERT_EQ(res.status, 0) << res.err;
      struct stat f {}, g {}, h {};
      ASSERT_EQ(stat((d.dst + "/a/f").c_str(), &f), 0);
      ASSERT_EQ(stat((d.dst + "/a/g").c_str(), &g), 0);
      EXPECT_EQ(f.st_mode & 07777, 0750u);
      EXPECT_EQ(g.st_mode & 07777, 0644u);
      EXPECT_NE(f.st_ino, g.st_ino);
      EXPECT_EQ(getxattr((d.dst + "/a/g").c_str(), "user.k", nullptr, 0), -1) << "the attribute reached g";
      EXPECT_EQ(read_file(d.dst + "/a/g"), "same bytes\n");
      if (c.keeps_extra) {
        ASSERT_EQ(stat((d.dst + "/a/keep/h").c_str(), &h), 0);
        EXPECT_EQ(h.st_mode & 07777, 0644u) << "the mode reached keep/h";
        EXPECT_EQ(getxattr((d.dst + "/a/keep/h").c_str(), "user.k", nullptr, 0), -1) << "the attribute reached keep/h";
      } else {
        EXPECT_FALSE(fs::exists(d.dst + "/a/keep"));
      }
    }
  }
}

TEST_F(HardLinkGroups, ANameWhoseFirstPathStaysAnotherEntryGetsTheFile) {
  Served a(work.path() + "/a", users);
  Served b(work.path() + "/b", users);
  struct Case {
    const char* mode;
    bool fifo;  // the destination's first name is a FIFO, not a directory
  };
  const Case cases[] = {{"cp", false}, {"copy_diff_size_date", false}, {"copy_no_overwrite", true},
                        {"copy_newer", true}};
  for (const Case& c : cases) {
    for (const Direction& d : four_directions(work.path(), a, b, std::string("apart_") + c.mode)) {
      SCOPED_TRACE(d.name + " mode=" + c.mode);
      // One name per directory: the walk meets g1/a first, the first name.
      for (const char* dir : {"/g1", "/g2", "/g3"}) fs::create_directories(d.src + dir);
      write_file(d.src + "/g1/a", "group\n");
      hard_link(d.src + "/g1/a", d.src + "/g2/b");
      hard_link(d.src + "/g1/a", d.src + "/g3/c");
      fs::create_directories(d.dst + "/g1");
      if (c.fifo) {
        ASSERT_EQ(mkfifo((d.dst + "/g1/a").c_str(), 0600), 0);
      } else {
        fs::create_directories(d.dst + "/g1/a/kept");
      }
      const Result res = run_zidi({std::string("mode=") + c.mode, "if=" + d.from, "of=" + d.to, "flag=hardlinks"});
      EXPECT_LE(res.status, 2) << res.err;
      for (const char* n : {"/g2/b", "/g3/c"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d.dst + n))) << n;
        EXPECT_EQ(read_file(d.dst + n), "group\n") << n;
      }
      struct stat sb {}, sc {};
      ASSERT_EQ(stat((d.dst + "/g2/b").c_str(), &sb), 0);
      ASSERT_EQ(stat((d.dst + "/g3/c").c_str(), &sc), 0);
      EXPECT_EQ(sb.st_ino, sc.st_ino) << "the group's later names share one file";
    }
  }
}

}  // namespace
