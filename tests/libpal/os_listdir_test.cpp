// Directory streams and single-path records on real files.
#include "libpal/os/listdir.h"

#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "libpal/os/path.h"
#include "os_test_util.h"

namespace {

// Tests of the stream and single-path calls against entries the test has just made. list() drains
// a stream into a map by name, so the tests built on it do not depend on the order in which the
// system returns entries.
class ListdirTest : public os_tmp_dir {
 protected:
  // Every entry of `rel` except "." and "..", by name.
  std::map<std::string, os_dirent> list(const std::string& rel, uint32_t flags, const char* pattern = nullptr) {
    std::map<std::string, os_dirent> out;
    os_dir_ptr dir = os_opendir(path(rel).c_str(), pattern, flags);
    EXPECT_TRUE(dir) << rel;
    if (!dir) return out;
    // The map stores copies, so the records remain usable once the stream is gone.
    while (const os_dirent* e = os_readdir(dir.get())) {
      if (e->name != "." && e->name != "..") out[e->name] = *e;
    }
    // A null from os_readdir ends the loop, and errno 0 marks that as a normal end. It is checked
    // at once, before another call can change errno.
    EXPECT_EQ(errno, 0);
    return out;
  }
};

TEST_F(ListdirTest, TypesOfEveryKindOfEntry) {
  make_dir("d");
  make_file("f", "hello");
  make_link("d", "ld");
  make_link("f", "lf");
  make_link("missing", "dangling");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  // Making a device node needs privilege on Linux, so this test has to run as root, as does the
  // chown to foreign ids further down.
  ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);

  auto ents = list("", 0);
  struct want {
    const char* name;
    int32_t type;
    const char* link;
  };
  // The base type of a link in a listing is that of its target, so "ld" is a directory with the
  // link bit. "dangling" has no target to look at and counts as a file. Without OS_LS_ABS_LINK the
  // link text is returned exactly as stored.
  const want table[] = {
      {"d", OS_TYPE_DIR, ""},
      {"f", OS_TYPE_FILE, ""},
      {"ld", OS_TYPE_DIR | OS_TYPE_F_LINK, "d"},
      {"lf", OS_TYPE_FILE | OS_TYPE_F_LINK, "f"},
      {"dangling", OS_TYPE_FILE | OS_TYPE_F_LINK, "missing"},
      {"fifo", OS_TYPE_OTHER, ""},
      {"null", OS_TYPE_OTHER, ""},
  };
  // Equal sizes rule out extra entries, and at() throws for a missing one, so together they prove
  // the two sets of names are the same.
  ASSERT_EQ(ents.size(), std::size(table));
  for (const want& w : table) {
    SCOPED_TRACE(w.name);
    const os_dirent& e = ents.at(w.name);
    EXPECT_EQ(e.type, w.type);
    EXPECT_EQ(e.link, w.link);
  }
  // The remaining fields come from the entry itself, not a link's target.
  EXPECT_EQ(ents["f"].size, 5);
  EXPECT_TRUE(S_ISREG(ents["f"].mode));
  EXPECT_TRUE(S_ISLNK(ents["ld"].mode));
  // A link's size is the length of its stored target, and "missing" has 7 characters.
  EXPECT_EQ(ents["dangling"].size, 7);
  EXPECT_TRUE(S_ISFIFO(ents["fifo"].mode));
  EXPECT_EQ(ents["null"].rdev, static_cast<int64_t>(makedev(1, 3)));
}

TEST_F(ListdirTest, StatFieldsMatchTheSystem) {
  make_file("f", std::string(10000, 'a'));
  // The second hard link makes nlink 2 and gives "f" and "g" the same inode number.
  ASSERT_EQ(link(path("f").c_str(), path("g").c_str()), 0);
  ASSERT_EQ(chown(path("f").c_str(), 1234, 5678), 0);
  // The first element is the access time and the second the modification time.
  struct timespec ts[2] = {{1000, 111}, {2000, 222}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("f").c_str(), ts, 0), 0);
  struct stat st;
  // Taken after the link, chown and time calls because those move ctime. A ctime cannot be set by
  // hand, so the expected value has to be read back from the system.
  ASSERT_EQ(lstat(path("f").c_str(), &st), 0);

  auto ents = list("", 0);
  const os_dirent& e = ents.at("f");
  EXPECT_EQ(e.uid, 1234u);
  EXPECT_EQ(e.gid, 5678u);
  EXPECT_EQ(e.atime.sec, 1000);
  EXPECT_EQ(e.atime.nsec, 111);
  EXPECT_EQ(e.mtime.sec, 2000);
  EXPECT_EQ(e.mtime.nsec, 222);
  EXPECT_EQ(e.ctime.sec, st.st_ctim.tv_sec);
  EXPECT_EQ(e.nlink, 2);
  EXPECT_EQ(e.ino, static_cast<int64_t>(st.st_ino));
  EXPECT_EQ(ents.at("g").ino, e.ino);
  EXPECT_EQ(e.dev, static_cast<int64_t>(st.st_dev));
  EXPECT_EQ(e.blocks, st.st_blocks);
  EXPECT_EQ(e.blksize, st.st_blksize);
  EXPECT_EQ(e.type, OS_TYPE_FILE);
}

TEST_F(ListdirTest, SparseFileGetsTheSparseBit) {
  int fd = open(path("hole").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Grows the file to 1048576 bytes without writing any, which leaves one large hole where the
  // file system supports holes. "full" below is the contrast, with 8192 bytes really written.
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  close(fd);
  make_file("full", std::string(8192, 'z'));
  make_link("hole", "lhole");

  auto ents = list("", 0);
  EXPECT_EQ(ents.at("hole").type, OS_TYPE_FILE | OS_TYPE_F_SPARSE);
  EXPECT_EQ(ents.at("full").type, OS_TYPE_FILE);
  // A link has no blocks of its own but is not a sparse file.
  EXPECT_EQ(ents.at("lhole").type, OS_TYPE_FILE | OS_TYPE_F_LINK);
}

TEST_F(ListdirTest, AbsoluteLinkTargets) {
  make_dir("d");
  // This resolves to "f" beside "d", which does not exist. That does not matter, as the test
  // compares link text and not targets.
  make_link("../f", "d/rel");
  make_link("/etc/hostname", "d/abs");
  auto plain = list("d", 0);
  EXPECT_EQ(plain.at("rel").link, "../f");
  auto abs = list("d", OS_LS_ABS_LINK);
  char real[PATH_MAX];
  // The expected prefix is resolved too, since the temporary directory may itself be reached
  // through a link.
  ASSERT_NE(realpath(path("d").c_str(), real), nullptr);
  // The directory is put in front of the stored text and nothing is collapsed: for /tmp/x/d and
  // "../f" the result is "/tmp/x/d/../f". A target that is already absolute stays as it is.
  EXPECT_EQ(abs.at("rel").link, std::string(real) + "/../f");
  EXPECT_EQ(abs.at("abs").link, "/etc/hostname");
}

TEST_F(ListdirTest, ExtendedAttributeList) {
  make_file("f");
  make_file("plain");
  // The file system under the temporary directory must support user attributes, or the test stops
  // here.
  ASSERT_EQ(setxattr(path("f").c_str(), "user.alpha", "12345", 5, 0), 0);
  ASSERT_EQ(setxattr(path("f").c_str(), "user.empty", "", 0, 0), 0);

  auto without = list("", 0);
  EXPECT_EQ(without.at("f").xattr, "");
  auto with = list("", OS_LS_XATTR);
  const std::string& x = with.at("f").xattr;
  // An attribute gives one line of name, "X" and value size, separated by tabs. The two lines are
  // searched for one by one because the order of attributes is not fixed.
  EXPECT_NE(x.find("alpha\tX\t5\n"), std::string::npos) << x;
  EXPECT_NE(x.find("empty\tX\t0\n"), std::string::npos) << x;
  // find() would also accept "user.alpha", so the length settles that the prefix is gone: 10 + 10
  // = 20 characters, where keeping both prefixes would give 30.
  EXPECT_EQ(x.size(), std::string("alpha\tX\t5\nempty\tX\t0\n").size());
  EXPECT_EQ(with.at("plain").xattr, "");
}

TEST_F(ListdirTest, SubdirectoryFlag) {
  make_dir("has");
  make_dir("has/inner");
  make_dir("hasnot");
  make_file("hasnot/f");
  make_dir("haslink");
  make_link("../hasnot", "haslink/l");

  auto ents = list("", OS_LS_SUBDIR);
  EXPECT_EQ(ents.at("has").type, OS_TYPE_DIR | OS_TYPE_F_SUBDIR);
  EXPECT_EQ(ents.at("hasnot").type, OS_TYPE_DIR);
  // "haslink" holds nothing but a link to a directory, and that counts as a subdirectory.
  EXPECT_EQ(ents.at("haslink").type, OS_TYPE_DIR | OS_TYPE_F_SUBDIR);
  EXPECT_EQ(list("", 0).at("has").type, OS_TYPE_DIR);

  // The direct call has three results: 1 for yes, 0 for no, and -1 with errno set when the
  // directory cannot be examined.
  EXPECT_EQ(os_dir_is_has_subdir(path("has").c_str()), 1);
  EXPECT_EQ(os_dir_is_has_subdir(path("hasnot").c_str()), 0);
  EXPECT_EQ(os_dir_is_has_subdir(path("nothere").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ListdirTest, UnreadableSubdirectoryIsLoggedAndLeftClear) {
  make_dir("locked", 0700);
  make_dir("locked/inner");
  // The listing runs as an unprivileged user, for whom "locked" cannot be read.
  int r = run_as_nobody([&] {
    // Each check in this function returns its own nonzero number, and 0 is reached only after all
    // of them have passed.
    os_log_capture logs;
    os_dir_ptr dir = os_opendir(root_.c_str(), nullptr, OS_LS_SUBDIR);
    if (!dir) return 1;
    int32_t type = -1;
    while (const os_dirent* e = os_readdir(dir.get())) {
      if (e->name == "locked") type = e->type;
    }
    // "inner" does exist, so a clear subdirectory bit here means "could not tell", not "none". The
    // start value -1 makes a listing without "locked" fail as well.
    if (type != OS_TYPE_DIR) return 2;
    // The stream swallows the failure and leaves a verbose log line, recorded under the caller's
    // name, os_readdir.
    const os_log_capture::line* l = logs.find("os_dir_is_has_subdir [");
    if (l == nullptr || l->level != LOG2_VERB || l->func != "os_readdir") return 3;
    // Called directly, the same probe reports the failure to its caller through -1 and EACCES.
    if (os_dir_is_has_subdir((root_ + "/locked").c_str()) != -1 || errno != EACCES) return 4;
    os_dirent one;
    if (os_ldirent((root_ + "/locked").c_str(), OS_LS_SUBDIR, &one) != 0) return 5;
    // The newest line is taken right after os_ldirent, since an earlier line with similar text is
    // already in the capture.
    const os_log_capture::line* l2 = logs.all().empty() ? nullptr : &logs.all().back();
    if (l2 == nullptr || l2->func != "os_ldirent" || one.type != OS_TYPE_DIR) return 6;
    return 0;
  });
  EXPECT_EQ(r, 0);
}

TEST_F(ListdirTest, PatternFiltersNamesButCountsAll) {
  make_file("a.txt");
  make_file("b.txt");
  make_file("c.log");
  os_dir_ptr dir = os_opendir(root_.c_str(), "*.txt", 0);
  ASSERT_TRUE(dir);
  std::vector<std::string> names;
  while (const os_dirent* e = os_readdir(dir.get())) names.push_back(e->name);
  EXPECT_EQ(errno, 0);
  // Directory order is not fixed, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // The exact match also shows that "." and ".." are subject to the pattern.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(dir->count, 5);  // ".", "..", and the three files
  EXPECT_EQ(dir->pattern, "*.txt");

  os_dir_ptr all = os_opendir(root_.c_str(), "", 0);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->pattern.empty());
}

TEST_F(ListdirTest, OpendirCanonicalisesAndFails) {
  make_dir("d");
  make_link("d", "ld");
  // The path goes down, back up, through a link and ends in a slash, and all of this has to
  // collapse to the real path of "d".
  os_dir_ptr dir = os_opendir(path("d/../ld/").c_str(), nullptr, 0);
  ASSERT_TRUE(dir);
  char real[PATH_MAX];
  ASSERT_NE(realpath(path("d").c_str(), real), nullptr);
  EXPECT_EQ(dir->path, real);
  struct stat st;
  ASSERT_EQ(stat(real, &st), 0);
  EXPECT_EQ(dir->dev, static_cast<int64_t>(st.st_dev));
  // Ownership moves into os_closedir, so the stream must not be used through dir afterwards.
  os_closedir(std::move(dir));

  // Cleared so that a leftover value cannot pass for the error of the next call.
  errno = 0;
  EXPECT_FALSE(os_opendir(path("missing").c_str(), nullptr, 0));
  EXPECT_EQ(errno, ENOENT);
  make_file("file");
  EXPECT_FALSE(os_opendir(path("file").c_str(), nullptr, 0));
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(ListdirTest, EntryVanishedKeepsOnlyTheName) {
  make_file("a");
  os_dir_ptr dir = os_opendir(root_.c_str(), "a", 0);
  ASSERT_TRUE(dir);
  // Removed after the open but before the first read, so the name may still arrive while examining
  // the entry fails.
  ASSERT_EQ(unlink(path("a").c_str()), 0);
  // The name may or may not still be delivered; when it is, it is bare.
  if (const os_dirent* e = os_readdir(dir.get())) {
    EXPECT_EQ(e->name, "a");
    // Type 0 and size 0 are how a caller can recognise an entry that was named but could not be
    // examined.
    EXPECT_EQ(e->type, 0);
    EXPECT_EQ(e->size, 0);
  }
}

// Reading the names first and examining each entry afterwards gives what
// os_readdir gives, and tells directories (links to them, unless beneath)
// apart without examining the entries.
TEST_F(ListdirTest, NamesThenEntriesGiveTheRecordsOfTheStream) {
  make_dir("d");
  make_file("f", "hello");
  make_link("d", "ld");
  // A link to a link, to show that the directory answer follows the whole chain.
  make_link("ld", "lld");
  make_link("f", "lf");
  make_link("missing", "dangling");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  const int base = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(base, 0);
  for (bool beneath : {false, true}) {
    SCOPED_TRACE(beneath ? "beneath" : "by path");
    // Opens a fresh stream on each call, as one pass collects the full records and a second one
    // only the names.
    auto open_root = [&] {
      // Here "/" stands for the directory behind base and not for the system root; the entries
      // made above must show up in it.
      return beneath ? os_opendir_beneath(base, "/", 0) : os_opendir(root_.c_str(), nullptr, 0);
    };
    std::map<std::string, os_dirent> want;
    os_dir_ptr dir = open_root();
    ASSERT_TRUE(dir);
    while (const os_dirent* e = os_readdir(dir.get())) want[e->name] = *e;

    std::map<std::string, bool> is_dir;
    dir = open_root();
    ASSERT_TRUE(dir);
    bool d = false;
    while (const char* name = os_readdir_name(dir.get(), &d)) is_dir[name] = d;
    EXPECT_EQ(errno, 0);
    ASSERT_EQ(is_dir.size(), want.size());
    for (const auto& [name, dir_or_not] : is_dir) {
      SCOPED_TRACE(name);
      // The stream has already reached its end, and the names are asked for in map order, so
      // entries can be examined late and in any order.
      const os_dirent* e = os_readdir_entry(dir.get(), name.c_str());
      ASSERT_NE(e, nullptr);
      const os_dirent& w = want.at(name);
      EXPECT_EQ(e->name, w.name);
      EXPECT_EQ(e->type, w.type);
      EXPECT_EQ(e->mode, w.mode);
      EXPECT_EQ(e->size, w.size);
      EXPECT_EQ(e->ino, w.ino);
      EXPECT_EQ(e->link, w.link);
      // The mask drops the link bit and leaves the base type. The check runs in both modes, so
      // beneath base the full record of "ld" must not have the directory type either.
      EXPECT_EQ(dir_or_not, (w.type & OS_TYPE_MASK) == OS_TYPE_DIR);
    }
    EXPECT_EQ(is_dir.at("ld"), !beneath);
    EXPECT_EQ(is_dir.at("lld"), !beneath);
    EXPECT_TRUE(is_dir.at("d"));
    // Unlike list(), these loops keep "." and "..", so both are compared as well.
    EXPECT_TRUE(is_dir.at(".."));
    EXPECT_FALSE(is_dir.at("lf"));
    EXPECT_FALSE(is_dir.at("dangling"));
    EXPECT_FALSE(is_dir.at("fifo"));
  }
  close(base);
}

TEST(ListdirMount, SubdirectoryOnAnotherDeviceIsAMountPoint) {
  struct stat root_st, proc_st;
  // The test needs /proc to be a mount of its own, which shows as a device number different from
  // that of "/".
  if (stat("/", &root_st) != 0 || stat("/proc", &proc_st) != 0 || root_st.st_dev == proc_st.st_dev) {
    GTEST_SKIP() << "/proc is not a separate mount here";
  }
  for (uint32_t flags : {0u, static_cast<uint32_t>(OS_LS_MOUNT)}) {
    SCOPED_TRACE(flags);
    os_dir_ptr dir = os_opendir("/", nullptr, flags);
    ASSERT_TRUE(dir);
    bool seen = false;
    while (const os_dirent* e = os_readdir(dir.get())) {
      if (e->name != "proc") continue;
      seen = true;
      if (flags) {
        // With OS_LS_MOUNT a mount point is marked by the link bit and the link text ".", although
        // no link exists on disk. Without the flag it looks like a plain directory.
        EXPECT_EQ(e->type, OS_TYPE_DIR | OS_TYPE_F_LINK);
        EXPECT_EQ(e->link, ".");
      } else {
        EXPECT_EQ(e->type, OS_TYPE_DIR);
        EXPECT_EQ(e->link, "");
      }
    }
    // Without this, a listing that lacks "proc" would pass with nothing checked.
    EXPECT_TRUE(seen);
  }
}

// Adds nothing to the fixture and merely gives the single-path tests a suite name of their own.
class LdirentTest : public ListdirTest {};

TEST_F(LdirentTest, BesideAnOpenDirectoryMatchesThePathForm) {
  make_dir("d");
  make_file("d/f", std::string(5000, 'z'));
  make_link("f", "d/lf");
  make_link("/etc/passwd", "d/abs");
  // An O_PATH descriptor cannot be read from and serves as a starting point for lookups, so
  // os_ldirent_at has to manage without reading the directory.
  int dfd = open(path("d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  for (const char* name : {"f", "lf", "abs"}) {
    SCOPED_TRACE(name);
    os_dirent at, by_path;
    ASSERT_EQ(os_ldirent_at(dfd, name, &at), 0);
    ASSERT_EQ(os_ldirent(path(std::string("d/") + name).c_str(), 0, &by_path), 0);
    EXPECT_EQ(at.type, by_path.type);
    EXPECT_EQ(at.name, name);
    EXPECT_EQ(at.link, by_path.link);  // as stored, never resolved
    EXPECT_EQ(at.ino, by_path.ino);
    EXPECT_EQ(at.size, by_path.size);
    EXPECT_EQ(at.mode, by_path.mode);
  }
  // "" examines the open directory itself.
  os_dirent self;
  ASSERT_EQ(os_ldirent_at(dfd, "", &self), 0);
  EXPECT_EQ(self.type, OS_TYPE_DIR);
  struct stat st;
  ASSERT_EQ(stat(path("d").c_str(), &st), 0);
  EXPECT_EQ(self.ino, static_cast<int64_t>(st.st_ino));
  os_dirent none;
  EXPECT_EQ(os_ldirent_at(dfd, "missing", &none), -1);
  EXPECT_EQ(errno, ENOENT);
  close(dfd);
}

TEST_F(LdirentTest, DoesNotFollowTheFinalLink) {
  make_dir("d");
  make_dir("d/sub");
  make_file("f", "abc");
  make_link("d", "ld");
  make_link("nowhere", "dangling");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);

  struct want {
    const char* rel;
    uint32_t flags;
    int32_t type;
    const char* name;
  };
  // Two results differ from a listing: "ld" has the file type with the link bit because its target
  // is not looked at, and the fifo is a file where a listing says OS_TYPE_OTHER. A trailing slash
  // does not make "ld/" follow the link, and it is left out of the name.
  const want table[] = {
      {"d", 0, OS_TYPE_DIR, "d"},
      {"d/", 0, OS_TYPE_DIR, "d"},
      {"d", OS_LS_SUBDIR, OS_TYPE_DIR | OS_TYPE_F_SUBDIR, "d"},
      {"d/sub", OS_LS_SUBDIR, OS_TYPE_DIR, "sub"},
      {"f", 0, OS_TYPE_FILE, "f"},
      {"ld", 0, OS_TYPE_FILE | OS_TYPE_F_LINK, "ld"},
      {"ld/", 0, OS_TYPE_FILE | OS_TYPE_F_LINK, "ld"},
      {"dangling", 0, OS_TYPE_FILE | OS_TYPE_F_LINK, "dangling"},
      {"fifo", 0, OS_TYPE_FILE, "fifo"},
  };
  for (const want& w : table) {
    SCOPED_TRACE(w.rel);
    os_dirent e;
    // Callers may reuse a record, so a value from earlier use must be gone after the call even
    // when attributes were not asked for.
    e.xattr = "stale";
    ASSERT_EQ(os_ldirent(path(w.rel).c_str(), w.flags, &e), 0);
    EXPECT_EQ(e.type, w.type);
    EXPECT_EQ(e.name, w.name);
    EXPECT_EQ(e.xattr, "");
  }
  os_dirent e;
  ASSERT_EQ(os_ldirent(path("f").c_str(), 0, &e), 0);
  EXPECT_EQ(e.size, 3);
  ASSERT_EQ(os_ldirent(path("ld").c_str(), 0, &e), 0);
  EXPECT_EQ(e.link, "d");
  ASSERT_EQ(os_ldirent(path("ld").c_str(), OS_LS_ABS_LINK, &e), 0);
  char real[PATH_MAX];
  ASSERT_NE(realpath(root_.c_str(), real), nullptr);
  // The prefix is the directory that holds the link, so "d" stored in "ld" becomes the real root
  // plus "/d".
  EXPECT_EQ(e.link, std::string(real) + "/d");

  ASSERT_EQ(os_ldirent("/", 0, &e), 0);
  EXPECT_EQ(e.type, OS_TYPE_DIR);
  // The root has no last component, so its name is the slash itself and not an empty string.
  EXPECT_EQ(e.name, "/");

  EXPECT_EQ(os_ldirent(path("missing").c_str(), 0, &e), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
