// Symbolic links inside the batch directory never take a command outside
// it: a name that goes through a link leading out is refused with
// VERR_ACCESS_DENIED and nothing outside changes; a link at the final name
// is never followed (a write replaces it); links that stay inside still
// work for intermediate components.
#include <sys/xattr.h>

#include <sstream>

#include "libpal/err/verr.h"
#include "mfile_test_util.h"

namespace {

const std::string kDenied = std::to_string(VERR_ACCESS_DENIED);

// The multi-part name of the extended attribute `attr` of `path`, as a
// write line carries it (with real NULs; the line escapes them).
std::string Xattr(const std::string& path, const std::string& attr) {
  return path + std::string(1, '\0') + "X" + std::string(1, '\0') + attr + std::string(2, '\0');
}

class MfileLinkTest : public MfileTest {
 protected:
  void SetUp() override {
    MfileTest::SetUp();
    fs::create_directories(outside_ / "sub");
    Write(outside_ / "sub" / "deep", "deep");
    ASSERT_EQ(setxattr((outside_ / "victim").c_str(), "user.tag", "v", 1, 0), 0);
    Write(dir_ / "ok", "fine");
    fs::create_directory_symlink(outside_, dir_ / "evil");
    fs::create_directory_symlink("../outside", dir_ / "evil_rel");
    fs::create_symlink(outside_ / "victim", dir_ / "victim_link");
  }

  // Everything that could change outside: every entry (links not
  // followed) with its type, mode, owner, link count, times, size, content
  // and attributes.
  std::string OutsideState() const {
    std::ostringstream s;
    for (const auto& e : fs::recursive_directory_iterator(outside_)) {
      struct stat st {};
      EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
      s << e.path() << ' ' << st.st_mode << ' ' << st.st_uid << ' ' << st.st_nlink << ' ' << st.st_mtime << ' '
        << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec << ' ' << st.st_size;
      if (S_ISREG(st.st_mode)) s << " [" << Read(e.path()) << ']';
      char names[256] = {};
      s << " xattrs " << llistxattr(e.path().c_str(), names, sizeof names) << '\n';
    }
    return s.str();
  }
};

TEST_F(MfileLinkTest, EveryCommandRefusesAPathThroughALinkLeadingOut) {
  const std::string before = OutsideState();
  for (const std::string l : {"evil", "evil_rel"}) {
    SCOPED_TRACE(l);
    // 1. read list: open-failed records, the next line still read.
    auto recs = Records(Run(MFILE_READ_FILE_LIST, l + "/victim\t100\n" + l + "/sub/deep\t10\n" + l +
                                                      "/victim\\0X\\0tag\\0\\0\t10\nok\t4\n"));
    ASSERT_EQ(recs.size(), 4u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(recs[i].open_failed);
      EXPECT_EQ(recs[i].err, VERR_ACCESS_DENIED);
    }
    EXPECT_EQ(recs[3].data, "fine");
    // 2. directory-create list, also at the link itself and below new parents.
    EXPECT_EQ(Run(MFILE_CREATE_DIR_LIST, DirLine(l + "/newdir") + DirLine(l + "/n1/n2") + DirLine(l) + DirLine("d")),
              kDenied + "\t" + kDenied + "\t" + kDenied + "\t0\t");
    // 3. write list: data, empty file, directory, link entry, attribute.
    EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, FileLine(l + "/victim", "owned") + FileLine(l + "/new", "x") +
                                             FileLine(l + "/sub/new", "") + FileLine(l + "/d", "", OS_TYPE_DIR) +
                                             FileLine(l, "", OS_TYPE_DIR) +
                                             FileLine(Xattr(l + "/victim", "tag"), "owned") +
                                             FileLine(Xattr(l + "/victim", "new"), "") + FileLine("w", "w")),
              "1\t" + kDenied + "\n1\t" + kDenied + "\n1\t" + kDenied + "\n1\t" + kDenied + "\n1\t" + kDenied +
                  "\n1\t" + kDenied + "\n1\t" + kDenied + "\n0\t1\n");
    // 4. delete files, including an attribute.
    EXPECT_EQ(Run(MFILE_DEL_FILE_LIST, l + "/victim\n" + l + "/victim\\0X\\0tag\\0\\0\n" + l + "/sub\n"),
              kDenied + "\t" + kDenied + "\t" + kDenied + "\t");
    // 6. delete directories: below the link, and ".." after it.
    EXPECT_EQ(Run(MFILE_DEL_DIR_LIST, l + "/sub\n" + l + "/..\n" + l + "/victim\n"),
              kDenied + "\t" + kDenied + "\t" + kDenied + "\t");
    // 8. initial-sync list with every letter.
    EXPECT_EQ(Run(MFILE_INIT_SYNC_LIST, "F " + l + "/victim\nD " + l + "/sub\nC " + l + "/newc\nC " + l + "\nF " +
                                            l + "/victim\\0X\\0tag\\0\\0\n"),
              kDenied + "\t" + kDenied + "\t" + kDenied + "\t" + kDenied + "\t" + kDenied + "\t");
    // 9. hard links: target, link name and link subdirectory.
    EXPECT_EQ(Run(MFILE_CREATE_HARDLINK_LIST, dir_.string() + "\\0\\0",
                  "hl\t" + l + "/victim\n" + l + "/hl\tok\n" + l + "/victim\tok\n"),
              kDenied + "\t" + kDenied + "\t" + kDenied + "\t");
    EXPECT_EQ(Run(MFILE_CREATE_HARDLINK_LIST, dir_.string() + "\\0" + l + "\\0\\0", "hl2\tok\n"), kDenied + "\t");
    EXPECT_EQ(OutsideState(), before);
    EXPECT_TRUE(fs::is_symlink(dir_ / l));
    EXPECT_FALSE(fs::exists(dir_ / "hl"));
  }
  EXPECT_EQ(Read(outside_ / "victim"), "keep me");
}

TEST_F(MfileLinkTest, RemovalsTakeLinksAsEntriesAndNeverDescend) {
  for (const char* d : {"sub", "sub2", "sub2/deeper"}) fs::create_directories(dir_ / d);
  Write(dir_ / "sub" / "f", "f");
  fs::create_directory_symlink(outside_, dir_ / "sub" / "out");
  fs::create_directory_symlink("../../../outside/sub", dir_ / "sub2" / "deeper" / "rel_out");
  fs::create_symlink(outside_ / "victim", dir_ / "sub2" / "to_victim");
  const std::string before = OutsideState();
  // 6 and 8: whole trees holding links that lead out; links given by name.
  EXPECT_EQ(Run(MFILE_DEL_DIR_LIST, "sub2\nevil\n"), "0\t0\t");
  EXPECT_EQ(Run(MFILE_INIT_SYNC_LIST, "D evil_rel\n"), "0\t");
  EXPECT_FALSE(fs::exists(dir_ / "sub2"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "evil")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "evil_rel")));
  EXPECT_EQ(OutsideState(), before);
  // 7: the one real subdirectory goes, links to directories stay entries.
  fs::create_directory_symlink(outside_, dir_ / "evil");
  EXPECT_EQ(Run(MFILE_DEL_DIR_DIRS, ""), "F\t0\t$");
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "evil"));
  // 5: files and links are removed as themselves.
  EXPECT_EQ(Run(MFILE_DEL_DIR_FILES, ""), "F\t0\t0\t0\t$");
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(OutsideState(), before);
}

TEST_F(MfileLinkTest, FinalLinkIsNeverFollowed) {
  const std::string before = OutsideState();
  auto relink = [&] {
    fs::remove(dir_ / "victim_link");
    fs::create_symlink(outside_ / "victim", dir_ / "victim_link");
  };
  // A write with data replaces the link by a regular file.
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, FileLine("victim_link", "new")), "0\t3\n");
  EXPECT_FALSE(fs::is_symlink(dir_ / "victim_link"));
  EXPECT_EQ(Read(dir_ / "victim_link"), "new");
  // So does the creation of an empty file.
  relink();
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, FileLine("victim_link", "")), "0\t0\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "victim_link")));
  EXPECT_EQ(fs::file_size(dir_ / "victim_link"), 0u);
  // A FIFO is replaced too (never opened: a write to it would block).
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, FileLine("fifo", "abc")), "0\t3\n");
  EXPECT_EQ(Read(dir_ / "fifo"), "abc");
  // Reading through the link is refused; a hard link takes the link itself.
  relink();
  auto recs = Records(Run(MFILE_READ_FILE_LIST, "victim_link\t10\n"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].open_failed);
  EXPECT_EQ(recs[0].err, VERR_ACCESS_DENIED);
  EXPECT_EQ(Run(MFILE_CREATE_HARDLINK_LIST, dir_.string(), "hl\tvictim_link\n"), "0\t");
  EXPECT_TRUE(fs::is_symlink(dir_ / "hl"));
  // Attributes of the link itself, never of its target.
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, FileLine(Xattr("victim_link", "tag"), "owned")), "2\t" + kDenied + "\n");
  EXPECT_EQ(Run(MFILE_DEL_FILE_LIST, "victim_link\\0X\\0tag\\0\\0\n"), kDenied + "\t");
  EXPECT_EQ(OutsideState(), before);
}

TEST_F(MfileLinkTest, LinksThatStayInsideStillWork) {
  fs::create_directories(dir_ / "real");
  Write(dir_ / "real" / "f", "inside");
  fs::create_directory_symlink("real", dir_ / "in");
  auto recs = Records(Run(MFILE_READ_FILE_LIST, "in/f\t6\n"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].data, "inside");
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, FileLine("in/new", "abc") + FileLine("in/nd/deep", "d")), "0\t3\n0\t1\n");
  EXPECT_EQ(Read(dir_ / "real" / "new"), "abc");
  EXPECT_EQ(Read(dir_ / "real" / "nd" / "deep"), "d");
  EXPECT_EQ(Run(MFILE_CREATE_DIR_LIST, DirLine("in/d")), "0\t");
  EXPECT_TRUE(fs::is_directory(dir_ / "real" / "d"));
  // A final link to a directory inside counts as that directory.
  EXPECT_EQ(Run(MFILE_INIT_SYNC_LIST, "C in/c\nC in\n"), "0\t0\t");
  EXPECT_TRUE(fs::is_directory(dir_ / "real" / "c"));
  EXPECT_EQ(Run(MFILE_CREATE_HARDLINK_LIST, dir_.string(), "in/hl\tin/f\n"), "0\t");
  EXPECT_EQ(fs::hard_link_count(dir_ / "real" / "f"), 2u);
  EXPECT_EQ(Run(MFILE_DEL_FILE_LIST, "in/new\nin/hl\n"), "0\t0\t");
  EXPECT_EQ(Run(MFILE_DEL_DIR_LIST, "in/d\nin/nd\n"), "0\t0\t");
  EXPECT_EQ(Run(MFILE_INIT_SYNC_LIST, "D in/c\n"), "0\t");
  EXPECT_EQ(Run(MFILE_DEL_DIR_LIST, "in\n"), "0\t");  // the link goes, not what it points to
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "in")));
  EXPECT_EQ(Read(dir_ / "real" / "f"), "inside");
  EXPECT_EQ(fs::hard_link_count(dir_ / "real" / "f"), 1u);
}

}  // namespace

namespace {

TEST_F(MfileLinkTest, AttributesOfFilesAndDirectoriesStillWork) {
  fs::create_directories(dir_ / "d");
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, FileLine(Xattr("ok", "tag"), "val") + FileLine(Xattr("d", "e"), "")),
            "0\t3\n0\t0\n");
  char value[8] = {};
  EXPECT_EQ(getxattr((dir_ / "ok").c_str(), "user.tag", value, sizeof value), 3);
  EXPECT_STREQ(value, "val");
  EXPECT_EQ(getxattr((dir_ / "d").c_str(), "user.e", value, sizeof value), 0);
  auto recs = Records(Run(MFILE_READ_FILE_LIST, "ok\\0X\\0tag\\0\\0\t2\n"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].data, "va");
  EXPECT_EQ(Run(MFILE_DEL_FILE_LIST, "ok\\0X\\0tag\\0\\0\nd\\0X\\0e\\0\\0\n"), "0\t0\t");
  EXPECT_LT(getxattr((dir_ / "ok").c_str(), "user.tag", value, sizeof value), 0);
  EXPECT_LT(getxattr((dir_ / "d").c_str(), "user.e", value, sizeof value), 0);
  EXPECT_EQ(Read(dir_ / "ok"), "fine");
}

}  // namespace
