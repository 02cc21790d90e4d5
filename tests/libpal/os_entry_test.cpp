// Creating, changing and removing entries on real files.
#include "libpal/os/entry.h"

#include <sys/xattr.h>

#include <cerrno>
#include <thread>

#include "libpal/err/verr.h"
#include "libpal/os/path.h"
#include "libpal/os/xattr.h"
#include "os_test_util.h"

namespace {

// Runs the entry functions on real files under a temporary directory, then compares what lstat
// reports with the attributes passed in. A test usually lays out its entries, makes the call, and
// checks the return value, errno and the state left on disk. The expectations assume root: new
// entries belong to uid 0 and owners change to arbitrary ids. Permission failures are therefore
// provoked inside run_as_nobody, whose callback returns a number that the test checks outside.
// Since errno is part of the result, it has to be read before another call can overwrite it.
class EntryTest : public os_tmp_dir {
 protected:
  // Describes a link itself, not its target. A failed lstat is recorded as a test failure, but the
  // caller still gets a zeroed struct, so its later comparisons run on zeros.
  struct stat lst(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(lstat(path(rel).c_str(), &st), 0) << rel;
    return st;
  }
  // A dangling link counts as existing because lstat does not follow it. An lstat failure of
  // another kind, such as a parent that is no directory, also reads as absent.
  bool exists(const std::string& rel) const {
    struct stat st;
    return lstat(path(rel).c_str(), &st) == 0;
  }
};

// The change time defaults to 1 because a value of 0 has an effect: the access time is then left
// alone, as CreateFileTimeSwitches shows. The link text and attrib are not set here; tests that
// need them fill them in afterwards.
os_stat_attr attr(uint32_t type, uint32_t mode, uint32_t uid, uint32_t gid, int64_t atime, int64_t mtime,
                  int64_t ctime = 1) {
  os_stat_attr a;
  a.type = type;
  a.mode = mode;
  a.uid = uid;
  a.gid = gid;
  a.atime = atime;
  a.mtime = mtime;
  a.ctime = ctime;
  return a;
}

TEST(PathTest, JoinAndMultiPartNames) {
  EXPECT_EQ(os_path_join("a", "b"), "a/b");
  EXPECT_EQ(os_path_join("a/", "b"), "a/b");
  EXPECT_EQ(os_path_join("a\\", "b"), "a\\/b");  // a backslash is a name byte
  // An empty directory part adds no separator, so the result stays relative instead of becoming
  // "/b".
  EXPECT_EQ(os_path_join("", "b"), "b");
  EXPECT_EQ(os_path_join("/", "b"), "/b");

  std::string zz = os_pathzz_make("f", "X", "tag");
  // The explicit length of 9 is needed because the literal holds NUL bytes: three parts of 1, 1
  // and 3 bytes, a NUL after each, and one more NUL that ends the list. Without it the string
  // would stop after "f".
  EXPECT_EQ(zz, std::string("f\0X\0tag\0\0", 9));
  auto parts = os_pathzz_split(zz.c_str());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "f");
  EXPECT_EQ(parts[1], "X");
  EXPECT_EQ(parts[2], "tag");
  EXPECT_EQ(os_pathzz_split(os_pathzz_make("plain").c_str()).size(), 1u);
  // An empty first part means no name at all, so the result has no parts rather than one empty
  // part.
  EXPECT_TRUE(os_pathzz_split(std::string("\0\0", 2).c_str()).empty());
  // Four parts are one more than a name may have. The whole name is refused, not cut to its first
  // three parts.
  EXPECT_TRUE(os_pathzz_split(std::string("a\0b\0c\0d\0\0", 9).c_str()).empty());
  EXPECT_TRUE(os_pathzz_split(nullptr).empty());
}

TEST_F(EntryTest, MkdirCases) {
  EXPECT_EQ(os_mkdir(path("d").c_str(), 0750, OS_ID_NONE, OS_ID_NONE), 0);
  EXPECT_TRUE(S_ISDIR(lst("d").st_mode));
  EXPECT_EQ(lst("d").st_uid, 0u);
  EXPECT_EQ(os_mkdir(path("d").c_str(), 0700, 7, 7), 0);  // existing: untouched success
  EXPECT_EQ(lst("d").st_uid, 0u);

  make_file("f");
  // Cleared first so that a value left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(os_mkdir(path("f").c_str(), 0755, OS_ID_NONE, OS_ID_NONE), -1);
  // A file in the way gives EACCES, not the EEXIST that mkdir itself would report.
  EXPECT_EQ(errno, EACCES);

  EXPECT_EQ(os_mkdir(path("owned").c_str(), 0755, 1234, 4321), 0);
  EXPECT_EQ(lst("owned").st_uid, 1234u);
  EXPECT_EQ(lst("owned").st_gid, 4321u);
  // Only one id given: the owner is left alone.
  EXPECT_EQ(os_mkdir(path("half").c_str(), 0755, 1234, OS_ID_NONE), 0);
  EXPECT_EQ(lst("half").st_uid, 0u);

  // os_mkdir makes a single level; a missing parent is an error here, unlike with os_mkdir_p.
  EXPECT_EQ(os_mkdir(path("no/parent").c_str(), 0755, OS_ID_NONE, OS_ID_NONE), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(EntryTest, MkdirParentsAndParent) {
  // The trailing slash must not count as one more, empty, component.
  EXPECT_EQ(os_mkdir_p(path("a/b/c/").c_str()), 0);
  EXPECT_TRUE(S_ISDIR(lst("a/b/c").st_mode));
  // The umask can be read only by setting it, so the lambda sets 0 and puts the old value back at
  // once. The expected mode follows the environment: a umask of 022 leaves 0755, one of 077 leaves
  // 0700.
  EXPECT_EQ(lst("a/b").st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  EXPECT_EQ(os_mkdir_p(path("a/b/c").c_str()), 0);

  make_file("file");
  // A regular file in the middle of the path cannot be passed through, so the call fails instead
  // of replacing it.
  EXPECT_EQ(os_mkdir_p(path("file/x/y").c_str()), -1);

  EXPECT_EQ(os_mkdir_parent(path("p/q/leaf.txt").c_str()), 0);
  EXPECT_TRUE(S_ISDIR(lst("p/q").st_mode));
  EXPECT_FALSE(exists("p/q/leaf.txt"));
  // With no separator there is no parent to make; this is reported as EINVAL and not taken as the
  // current directory.
  EXPECT_EQ(os_mkdir_parent("noseparator"), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(EntryTest, MkdirParentsRacingThreadsAllSucceed) {
  // Threads creating the same parents at once: whoever loses the race to a
  // directory still succeeds.
  for (int round = 0; round < 20; ++round) {
    // A fresh top directory per round leaves 13 levels missing, the top and 12 below it, so the
    // threads can collide at each level.
    std::string deep = path("r" + std::to_string(round));
    for (int i = 0; i < 12; ++i) deep += "/p" + std::to_string(i);
    // The start value -2 is neither success nor failure, so a slot that no thread filled would
    // show. Each thread writes its own slot and the results are read after the joins, so no lock
    // is needed.
    std::vector<int> results(4, -2);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t)
      threads.emplace_back([&, t] { results[t] = os_mkdir_p(deep.c_str()); });
    for (std::thread& t : threads) t.join();
    for (int r : results) ASSERT_EQ(r, 0) << deep;
  }
}

TEST_F(EntryTest, RemoveEntryPlainAndAttribute) {
  make_file("f");
  make_dir("empty");
  make_dir("full");
  make_file("full/x");
  make_link("f", "lf");

  EXPECT_EQ(os_remove_entry(os_pathzz_make(path("lf")).c_str(), 0), 0);
  EXPECT_FALSE(exists("lf"));
  EXPECT_TRUE(exists("f"));  // the link went, not its target
  EXPECT_EQ(os_remove_entry(os_pathzz_make(path("empty")).c_str(), 1), 0);
  EXPECT_FALSE(exists("empty"));
  // A directory with contents is refused, not emptied; removing whole trees is the work of
  // os_remove_tree.
  EXPECT_EQ(os_remove_entry(os_pathzz_make(path("full")).c_str(), 0), -1);
  EXPECT_EQ(errno, ENOTEMPTY);

  // The attributes are set here under their full names with the "user." prefix, while the
  // multi-part name and the listing below use the bare "tag" and "keep".
  ASSERT_EQ(setxattr(path("f").c_str(), "user.tag", "v", 1, 0), 0);
  ASSERT_EQ(setxattr(path("f").c_str(), "user.keep", "v", 1, 0), 0);
  EXPECT_EQ(os_remove_entry(os_pathzz_make(path("f"), "X", "tag").c_str(), 0), 0);
  EXPECT_EQ(os_get_file_xattr_info(path("f").c_str()), "keep\tX\t1\n");
  // Removing the same attribute again fails with ENODATA, although the file itself is still there.
  EXPECT_EQ(os_remove_entry(os_pathzz_make(path("f"), "X", "tag").c_str(), 0), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(os_remove_entry(os_pathzz_make(path("f")).c_str(), 0), 0);
  EXPECT_FALSE(exists("f"));

  struct bad {
    std::string zz;
    int32_t verr;
  };
  // The file "f" is gone by now, yet the expected errors concern the form of the name: an
  // unsupported second part, or no name at all.
  const bad table[] = {
      {os_pathzz_make(path("f"), "S", "stream"), VERR_NOT_SUPPORTED},
      {os_pathzz_make(path("f"), "Y", "n"), VERR_NOT_SUPPORTED},
      {std::string("\0\0", 2), VERR_INVALID_PARAMETER},
  };
  for (const bad& b : table) {
    SCOPED_TRACE(b.zz);
    errno = 0;
    EXPECT_EQ(os_remove_entry(b.zz.c_str(), 0), -1);
    // The expected errno is taken through verr_2_posix, so the table states the library's error
    // and not its POSIX translation.
    EXPECT_EQ(errno, verr_2_posix(b.verr));
  }
}

TEST_F(EntryTest, RemoveTreeNeverFollowsLinks) {
  // The link target lives in a directory of its own, outside the fixture's, so that following a
  // link would visibly destroy "precious".
  char tmpl[] = "/tmp/os_test_out_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string outside = tmpl;
  // If open fails, close gets -1 and fails too, so this one check covers both calls.
  ASSERT_EQ(close(open((outside + "/precious").c_str(), O_CREAT | O_WRONLY, 0644)), 0);

  make_dir("t");
  make_dir("t/a");
  make_dir("t/a/b");
  make_file("t/a/b/f");
  make_file("t/top");
  make_link(outside, "t/a/out");
  make_link("missing", "t/dangling");
  // A FIFO has to be unlinked without being opened, since opening one can block until the other
  // end is opened.
  ASSERT_EQ(mkfifo(path("t/a/fifo").c_str(), 0644), 0);
  make_link(outside, "rootlink");

  EXPECT_EQ(os_remove_tree(path("t").c_str(), 0), 0);
  EXPECT_FALSE(exists("t"));
  // A link given as the tree itself is removed as an entry too.
  EXPECT_EQ(os_remove_tree(path("rootlink").c_str(), 0), 0);
  EXPECT_FALSE(exists("rootlink"));

  struct stat st;
  EXPECT_EQ(stat((outside + "/precious").c_str(), &st), 0);
  ASSERT_EQ(system(("rm -rf " + outside).c_str()), 0);

  EXPECT_EQ(os_remove_tree(path("missing").c_str(), 0), -1);
  EXPECT_EQ(errno, ENOENT);
  make_file("lone");
  EXPECT_EQ(os_remove_tree(path("lone").c_str(), 0), 0);
  EXPECT_FALSE(exists("lone"));
}

TEST_F(EntryTest, RemoveTreeStopsAtTheFirstFailure) {
  make_dir("t");
  make_dir("t/locked", 0755);
  make_file("t/locked/f");
  make_dir("t/other");
  ASSERT_EQ(chown(path("t").c_str(), kNobody, kNobody), 0);
  // "other" could be removed by nobody, but the test does not say whether it survives: that
  // depends on whether the listing reaches it before "locked".
  ASSERT_EQ(chown(path("t/other").c_str(), kNobody, kNobody), 0);
  // "locked" stays root's: nobody can list it but cannot empty it.
  int r = run_as_nobody([&] { return os_remove_tree(path("t").c_str(), 0) == -1 && errno == EACCES ? 0 : 1; });
  EXPECT_EQ(r, 0);
  // The file is still there because deleting it needs write permission on "locked", which is
  // root's with mode 0755.
  EXPECT_TRUE(exists("t/locked/f"));
  EXPECT_TRUE(exists("t"));
}

TEST_F(EntryTest, PruneKeepsTheLastCount) {
  make_dir("logs");
  for (int i = 1; i <= 5; ++i) make_file("logs/log." + std::to_string(i));
  make_file("logs/other.txt");
  make_dir("logs/log.0");  // not a regular file
  // This link matches the pattern and points to a regular file, so it would be counted if links
  // were followed.
  make_link("log.1", "logs/log.00");
  // The pattern matches seven entries, but five are regular files: 5 - 3 = 2 are removed. Counting
  // the directory and the link as well would have removed 4.
  EXPECT_EQ(os_prune_files(path("logs").c_str(), "log.*", 3), 2);
  for (const char* gone : {"logs/log.1", "logs/log.2"}) EXPECT_FALSE(exists(gone)) << gone;
  for (const char* kept : {"logs/log.3", "logs/log.4", "logs/log.5", "logs/other.txt", "logs/log.0", "logs/log.00"})
    EXPECT_TRUE(exists(kept)) << kept;
  EXPECT_EQ(os_prune_files(path("logs").c_str(), "log.*", 3), 0);
  // Keeping 0 removes the three files that are left, while the directory and the link still do not
  // count.
  EXPECT_EQ(os_prune_files(path("logs").c_str(), "log.*", 0), 3);
  EXPECT_EQ(os_prune_files(path("nothere").c_str(), "*", 1), -1);
}

TEST_F(EntryTest, HardLink) {
  make_file("a", "data");
  EXPECT_EQ(os_link(path("a").c_str(), path("b").c_str()), 0);
  EXPECT_EQ(lst("a").st_ino, lst("b").st_ino);
  EXPECT_EQ(lst("a").st_nlink, 2u);
  // An existing destination is not replaced, even though it is already the same file.
  EXPECT_EQ(os_link(path("a").c_str(), path("b").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(EntryTest, LutimeSetsTheLinkNotTheTarget) {
  make_file("f");
  make_link("f", "l");
  ASSERT_EQ(os_lutime(path("f").c_str(), {os_time{100, 5}, os_time{200, 6}}), 0);
  // The link gets times of its own after the file. Had this call followed the link, the file would
  // show 300 and 400 instead of 100 and 200.
  ASSERT_EQ(os_lutime(path("l").c_str(), {os_time{300, 7}, os_time{400, 8}}), 0);
  struct stat f = lst("f"), l = lst("l");
  EXPECT_EQ(f.st_atim.tv_sec, 100);
  EXPECT_EQ(f.st_atim.tv_nsec, 5);
  EXPECT_EQ(f.st_mtim.tv_sec, 200);
  EXPECT_EQ(f.st_mtim.tv_nsec, 6);
  EXPECT_EQ(l.st_mtim.tv_sec, 400);
  EXPECT_EQ(l.st_mtim.tv_nsec, 8);
  EXPECT_EQ(os_lutime(path("none").c_str(), {}), -1);
}

TEST_F(EntryTest, SetFileLstatAppliesOwnerModeAndTimes) {
  make_file("f");
  EXPECT_EQ(os_set_file_lstat(path("f").c_str(), attr(OS_TYPE_FILE, S_IFREG | 04640, 1000, 2000, 111, 222)), 0);
  struct stat st = lst("f");
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 2000u);
  // The mask takes off the file type bits and keeps the set-ID bits, so the 04000 bit is checked
  // along with the permissions.
  EXPECT_EQ(st.st_mode & 07777, 04640u);
  EXPECT_EQ(st.st_atim.tv_sec, 111);
  EXPECT_EQ(st.st_mtim.tv_sec, 222);
  // The record's times are whole seconds, so the nanoseconds come out as 0.
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);

  // The default mode replaces the mode when the mode is not a POSIX one.
  os_stat_attr nomode = attr(OS_TYPE_FILE | OS_TYPE_F_NOMODE, 0777, 0, 0, 1, 2);
  // 0x1a4 is 0644 in octal, the mode expected below; the 0777 passed to attr must not appear on
  // the file.
  nomode.attrib = 0x1a4;
  EXPECT_EQ(os_set_file_lstat(path("f").c_str(), nomode), 0);
  EXPECT_EQ(lst("f").st_mode & 07777, 0644u);
}

TEST_F(EntryTest, SetFileLstatOnALinkLeavesTheTargetAlone) {
  make_file("target");
  ASSERT_EQ(chmod(path("target").c_str(), 0600), 0);
  make_link("target", "l");
  os_log_capture logs;
  EXPECT_EQ(os_set_file_lstat(path("l").c_str(), attr(OS_TYPE_FILE | OS_TYPE_F_LINK, 0777, 55, 66, 10, 20)), 0);
  // The log must not mention a mode change on the link, neither as done nor as failed.
  EXPECT_EQ(logs.find("lchmod"), nullptr);
  struct stat l = lst("l"), t = lst("target");
  EXPECT_EQ(l.st_uid, 55u);
  EXPECT_EQ(l.st_mtim.tv_sec, 20);
  EXPECT_EQ(t.st_uid, 0u);
  EXPECT_EQ(t.st_mode & 07777, 0600u);
  // The target still has the time of its creation; 20 here would mean the link was followed.
  EXPECT_NE(t.st_mtim.tv_sec, 20);
}

TEST_F(EntryTest, SetFileLstatGoesOnAfterAnOwnerFailure) {
  make_file("f");
  ASSERT_EQ(chown(path("f").c_str(), kNobody, kNobody), 0);
  // As nobody the owner cannot become root: the set-ID bits are dropped,
  // the mode and times still applied, and the failure reported at the end.
  int r = run_as_nobody([&] {
    os_log_capture logs;
    // Asking for 06755 must leave 0755. A set-ID file whose owner could not be changed would
    // otherwise run with the rights of the wrong user.
    int rc = os_set_file_lstat(path("f").c_str(), attr(OS_TYPE_FILE, 06755, 0, 0, 77, 88));
    // EPERM from the owner step has to outlast the later steps, which succeed. The callback
    // returns different numbers so that the check outside shows which condition failed.
    if (rc != -1 || errno != EPERM) return 1;
    const os_log_capture::line* l = logs.find("lchown [");
    if (l == nullptr || l->level != LOG2_DBG || l->text.find("uid=0 gid=0 err: ") == std::string::npos) return 2;
    return 0;
  });
  EXPECT_EQ(r, 0);
  struct stat st = lst("f");
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 88);
  EXPECT_EQ(st.st_atim.tv_sec, 77);

  // A path that is gone fails at the times and logs each step.
  os_log_capture logs;
  EXPECT_EQ(os_set_file_lstat(path("gone").c_str(), attr(OS_TYPE_FILE, 0644, 0, 0, 1, 2)), -1);
  EXPECT_NE(logs.find("lchown ["), nullptr);
  EXPECT_NE(logs.find("lchmod ["), nullptr);
  EXPECT_NE(logs.find("lutime ["), nullptr);
}

// The one metadata function, on each kind of target: a name beneath an
// open directory, an open descriptor; only the parts asked for change.
TEST_F(EntryTest, MetaApplyChangesOnlyThePartsAskedFor) {
  // A row gives the parts to change and the state expected afterwards. Parts that were not asked
  // for keep the starting values: mode 0644, uid 0 and modification time 5000.
  struct Case {
    const char* what;
    uint32_t parts;
    unsigned mode;
    uid_t uid;
    time_t mtime;
  };
  const Case cases[] = {
      {"mode only", OS_META_MODE, 0600, 0, 5000},
      {"owner only", OS_META_OWNER, 0644, 42, 5000},
      {"times only", OS_META_TIMES, 0644, 0, 333},
      {"owner and mode", OS_META_OWNER | OS_META_MODE, 0600, 42, 5000},
      {"everything", OS_META_ALL, 0600, 42, 333},
  };
  // The record differs from the starting state in mode, owner and times, so a part changed without
  // being asked for shows up.
  const os_stat_attr rec = attr(OS_TYPE_FILE, S_IFREG | 0600, 42, 43, 222, 333);
  for (const Case& c : cases) {
    for (bool by_fd : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (by_fd ? " by descriptor" : " by name"));
      make_file("f");
      // Mode, owner and times are put back before each run, so a result does not depend on the
      // case before it.
      ASSERT_EQ(chmod(path("f").c_str(), 0644), 0);
      ASSERT_EQ(chown(path("f").c_str(), 0, 0), 0);
      ASSERT_EQ(os_lutime(path("f").c_str(), {os_time{5000, 0}, os_time{5000, 0}}), 0);
      const int dir = open(path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // A read-only descriptor is enough, because changing metadata depends on ownership or
      // privilege and not on the open mode.
      const int fd = open(path("f").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(dir, 0);
      ASSERT_GE(fd, 0);
      const os_meta_at at = by_fd ? os_meta_at{.fd = fd} : os_meta_at{.dir_fd = dir, .name = "f"};
      EXPECT_EQ(os_meta_apply(at, rec, c.parts), 0);
      close(fd);
      close(dir);
      struct stat st = lst("f");
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(st.st_uid, c.uid);
      EXPECT_EQ(st.st_mtim.tv_sec, c.mtime);
    }
  }
}

// The owner goes first: a new owner would clear the set-ID bits that the
// mode then gives back.
TEST_F(EntryTest, MetaApplyKeepsSetIdBitsAcrossAnOwnerChange) {
  make_file("f");
  // The name points into a temporary string, which lives until the end of this whole statement and
  // so outlasts the call.
  EXPECT_EQ(os_meta_apply(os_meta_at{.name = path("f").c_str()},
                          attr(OS_TYPE_FILE, S_IFREG | 06755, 7, 8, 1, 2), OS_META_OWNER | OS_META_MODE),
            0);
  struct stat st = lst("f");
  EXPECT_EQ(st.st_uid, 7u);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
}

// A symbolic link gets owner and times but never a mode, and its target is
// not touched.
TEST_F(EntryTest, MetaApplyOnALinkByDirectoryAndName) {
  make_file("target");
  // The target starts at 0640 and the record asks for 0600, so a mode applied through the link
  // would be noticed.
  ASSERT_EQ(chmod(path("target").c_str(), 0640), 0);
  make_link("target", "l");
  const int dir = open(path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(os_meta_apply(os_meta_at{.dir_fd = dir, .name = "l"},
                          attr(OS_TYPE_FILE | OS_TYPE_F_LINK, S_IFLNK | 0600, 31, 32, 10, 20), OS_META_ALL),
            0);
  close(dir);
  struct stat l = lst("l"), t = lst("target");
  EXPECT_EQ(l.st_uid, 31u);
  EXPECT_EQ(l.st_mtim.tv_sec, 20);
  EXPECT_EQ(t.st_uid, 0u);
  EXPECT_EQ(t.st_mode & 07777, 0640u);
}

// A new file: a time of 0 is left as the creation gave it, the access time
// too when there is no change time.
TEST_F(EntryTest, MetaApplyOnANewFileKeepsZeroTimes) {
  make_file("f");
  ASSERT_EQ(os_lutime(path("f").c_str(), {os_time{4000, 0}, os_time{5000, 0}}), 0);
  const int fd = open(path("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The record carries an access time of 10, but its change time is 0, so 4000 stays. The
  // modification time of 0 leaves 5000 in place, while the mode is still applied.
  EXPECT_EQ(os_meta_apply(os_meta_at{.fd = fd}, attr(OS_TYPE_FILE, S_IFREG | 0600, 0, 0, 10, 0, 0),
                          OS_META_ALL | OS_META_NEW),
            0);
  close(fd);
  struct stat st = lst("f");
  EXPECT_EQ(st.st_atim.tv_sec, 4000);
  EXPECT_EQ(st.st_mtim.tv_sec, 5000);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(EntryTest, CreateDirectoryWithMissingParents) {
  EXPECT_EQ(os_create_file_or_dir(path("x/y/z").c_str(), attr(OS_TYPE_DIR, S_IFDIR | 0710, 9, 8, 50, 60)), 0);
  struct stat st = lst("x/y/z");
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  EXPECT_EQ(st.st_uid, 9u);
  EXPECT_EQ(st.st_mtim.tv_sec, 60);
  // A mount-point record is still a directory.
  os_stat_attr mount = attr(OS_TYPE_DIR | OS_TYPE_F_LINK, S_IFDIR | 0755, 0, 0, 1, 2);
  // Even with link text and the link flag set, the directory type decides, and no symbolic link is
  // made.
  mount.link = ".";
  EXPECT_EQ(os_create_file_or_dir(path("mnt").c_str(), mount), 0);
  EXPECT_TRUE(S_ISDIR(lst("mnt").st_mode));
}

TEST_F(EntryTest, CreateSymbolicLink) {
  os_stat_attr rec = attr(OS_TYPE_FILE | OS_TYPE_F_LINK, S_IFLNK | 0777, 12, 34, 70, 80);
  rec.link = "../somewhere";
  make_dir("was_dir");
  make_file("was_file");
  // The link is made over nothing, over an empty directory and over a file; in the last two cases
  // the old entry gives way.
  for (const char* rel : {"new", "was_dir", "was_file"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(os_create_file_or_dir(path(rel).c_str(), rec), 0);
    struct stat st = lst(rel);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_uid, 12u);
    EXPECT_EQ(st.st_mtim.tv_sec, 80);
    // readlink adds no terminating NUL, so the buffer starts as zeros and its last byte is held
    // back from the call.
    char buf[64] = {};
    ASSERT_GT(readlink(path(rel).c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "../somewhere");
  }
  make_dir("busy");
  make_file("busy/x");
  // A directory with contents is never cleared to make room for a link; the call fails and the
  // contents stay.
  EXPECT_EQ(os_create_file_or_dir(path("busy").c_str(), rec), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(exists("busy/x"));
}

// An empty file made over an entry of another kind replaces that entry:
// a link's target (dangling, a file, a directory) is never written, nor a
// FIFO opened.
TEST_F(EntryTest, CreateFileReplacesALinkOrFifoNeverItsTarget) {
  make_dir("outside");
  // The content is 8 bytes long, so the size checked at the end shows that the file was not
  // truncated through the link.
  make_file("outside/kept", "precious");
  ASSERT_EQ(symlink("outside/kept", path("to_file").c_str()), 0);
  // Opening this link with creation allowed would make "outside/made", whose absence is checked
  // after the loop.
  ASSERT_EQ(symlink("outside/made", path("dangling").c_str()), 0);
  ASSERT_EQ(symlink("outside", path("to_dir").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const os_stat_attr rec = attr(OS_TYPE_FILE, S_IFREG | 0600, 0, 0, 70, 80);
  for (const char* rel : {"to_file", "dangling", "to_dir", "fifo"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(os_create_file_or_dir(path(rel).c_str(), rec), 0);
    const struct stat st = lst(rel);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 80);
  }
  EXPECT_FALSE(exists("outside/made"));
  EXPECT_EQ(lst("outside/kept").st_size, 8);
}

TEST_F(EntryTest, JunctionIsRefused) {
  os_stat_attr rec = attr(OS_TYPE_DIR | OS_TYPE_F_LINK | OS_TYPE_F_JUNCTION, 0, 0, 0, 1, 2);
  // This replaces the directory type given above, so the record under test is a file with the link
  // and junction flags.
  rec.type = OS_TYPE_FILE | OS_TYPE_F_LINK | OS_TYPE_F_JUNCTION;
  rec.link = "C:\\target";
  make_file("j");
  os_log_capture logs;
  EXPECT_EQ(os_create_file_or_dir(path("j").c_str(), rec), -1);
  EXPECT_EQ(errno, verr_2_posix(VERR_NOT_SUPPORTED));
  const os_log_capture::line* l = logs.find("os_create_junction [");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, LOG2_ERR);
  EXPECT_NE(l->text.find("]->[C:\\target] error: not supported"), std::string::npos);
  EXPECT_FALSE(exists("j"));  // the place was cleared first
}

TEST_F(EntryTest, CreateFileTruncatesAndAppliesMetadata) {
  make_file("f", "old content");
  EXPECT_EQ(os_create_file_or_dir(path("f").c_str(), attr(OS_TYPE_FILE, S_IFREG | 04751, 321, 654, 1000, 2000)), 0);
  struct stat st = lst("f");
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_uid, 321u);
  EXPECT_EQ(st.st_gid, 654u);
  // Linux clears the set-ID bits when the owner changes, so 04751 can be seen here only if the
  // mode was applied after the owner.
  EXPECT_EQ(st.st_mode & 07777, 04751u);  // the set-ID bit survives the owner change
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);

  // Two missing parents, "new" and "new/sub", are made on the way to the file.
  EXPECT_EQ(os_create_file_or_dir(path("new/sub/g").c_str(), attr(OS_TYPE_FILE, 0600, 0, 0, 3, 4)), 0);
  EXPECT_TRUE(S_ISREG(lst("new/sub/g").st_mode));
  EXPECT_EQ(lst("new/sub/g").st_mode & 0777, 0600u);
}

TEST_F(EntryTest, CreateFileTimeSwitches) {
  make_file("f");
  ASSERT_EQ(os_lutime(path("f").c_str(), {os_time{500, 0}, os_time{600, 0}}), 0);
  // Third time stamp 0: the access time is left; modification 0: left too.
  EXPECT_EQ(os_create_file_or_dir(path("f").c_str(), attr(OS_TYPE_FILE, 0644, 0, 0, 9999, 0, 0)), 0);
  struct stat st = lst("f");
  EXPECT_EQ(st.st_atim.tv_sec, 500);
  EXPECT_GT(st.st_mtim.tv_sec, 600);  // the truncation's own time
}

TEST_F(EntryTest, CreateFileFailures) {
  make_dir("d");
  // Unlike a link or a FIFO, a directory in the place of the file is not replaced, not even an
  // empty one.
  EXPECT_EQ(os_create_file_or_dir(path("d").c_str(), attr(OS_TYPE_FILE, 0644, 0, 0, 1, 2)), -1);
  EXPECT_EQ(errno, EISDIR);

  // "ro" is root's with mode 0555, so nobody can search it but cannot create a file in it.
  make_dir("ro", 0555);
  make_dir("open");
  ASSERT_EQ(chown(path("open").c_str(), kNobody, kNobody), 0);
  int r = run_as_nobody([&] {
    // Not allowed: no parent creation helps, EACCES comes back.
    if (os_create_file_or_dir(path("ro/f").c_str(), attr(OS_TYPE_FILE, 0644, 0, 0, 1, 2)) != -1) return 1;
    if (errno != EACCES) return 2;
    // The owner cannot be given away: the file is made but the result is -1.
    if (os_create_file_or_dir(path("open/mine").c_str(), attr(OS_TYPE_FILE, 0640, 0, 0, 1, 2)) != -1) return 3;
    return errno == EPERM ? 0 : 4;
  });
  EXPECT_EQ(r, 0);
  EXPECT_FALSE(exists("ro/f"));
  struct stat st = lst("open/mine");
  // The file belongs to the user who created it, because the change to root was refused.
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the mode still applied
  EXPECT_EQ(st.st_mtim.tv_sec, 2);      // and the times
}

TEST_F(EntryTest, CreateEntryMultiPart) {
  make_file("f");
  os_stat_attr rec = attr(OS_TYPE_FILE, 0644, 0, 0, 1, 2);
  EXPECT_EQ(os_create_entry(os_pathzz_make(path("f"), "X", "made").c_str(), rec), 0);
  // The new attribute has an empty value: the last column is 0 here, against 1 for the one-byte
  // value in the removal test.
  EXPECT_EQ(os_get_file_xattr_info(path("f").c_str()), "made\tX\t0\n");
  // A name with a single part goes the ordinary way and makes a regular file.
  EXPECT_EQ(os_create_entry(os_pathzz_make(path("plain")).c_str(), rec), 0);
  EXPECT_TRUE(S_ISREG(lst("plain").st_mode));

  struct bad {
    std::string zz;
    int32_t verr;
  };
  // The second parts "S" and "A" fail differently: the first is reported as not supported, the
  // second as an invalid parameter, like a name with no parts.
  const bad table[] = {
      {os_pathzz_make(path("f"), "S", "s"), VERR_NOT_SUPPORTED},
      {os_pathzz_make(path("f"), "A", "acl"), VERR_INVALID_PARAMETER},
      {std::string("\0\0", 2), VERR_INVALID_PARAMETER},
  };
  for (const bad& b : table) {
    SCOPED_TRACE(b.zz);
    errno = 0;
    EXPECT_EQ(os_create_entry(b.zz.c_str(), rec), -1);
    EXPECT_EQ(errno, verr_2_posix(b.verr));
  }
}

}  // namespace
