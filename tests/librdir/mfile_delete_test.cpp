// Batch delete lists, directory clearing, initial-sync lists and hard links.
#include <cerrno>

#include "libpal/err/verr.h"
#include "mfile_test_util.h"

namespace {

ino_t Inode(const fs::path& p) {
  // lstat does not follow symbolic links, so equal numbers mean two names of one file, not a
  // symlink and its target.
  struct stat st;
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

}  // namespace

TEST_F(MfileTest, ClearDirectoryOfFilesKeepsSubdirectories) {
  Write(dir_ / "f1", "1");
  Write(dir_ / "f2", "2");
  fs::create_directory(dir_ / "sub");
  Write(dir_ / "sub" / "inner", "i");
  // The reply is "F", one result for each entry removed, then "$". Two files give two zeros; the
  // subdirectory is passed over and adds no result.
  EXPECT_EQ(Run(MFILE_DEL_DIR_FILES, ""), "F\t0\t0\t$");
  EXPECT_FALSE(fs::exists(dir_ / "f1"));
  EXPECT_FALSE(fs::exists(dir_ / "f2"));
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "inner"));
}

TEST_F(MfileTest, ClearDirectoryOfSubdirectoriesKeepsFilesAndLinkTargets) {
  Write(dir_ / "f", "1");
  fs::create_directories(dir_ / "s1" / "deep");
  Write(dir_ / "s1" / "deep" / "x", "x");
  fs::create_directory(dir_ / "s2");
  // A link to a directory outside is a link: cmd 5 removes it as a file, and
  // the directory it points to is never entered.
  fs::create_directory_symlink(outside_, dir_ / "lnk");
  // The two zeros stand for s1 and s2. What lies inside s1 goes with it and gets no result of its
  // own, and neither f nor lnk is counted.
  EXPECT_EQ(Run(MFILE_DEL_DIR_DIRS, ""), "F\t0\t0\t$");
  EXPECT_TRUE(fs::exists(dir_ / "f"));
  EXPECT_FALSE(fs::exists(dir_ / "s1"));
  EXPECT_FALSE(fs::exists(dir_ / "s2"));
  EXPECT_EQ(Run(MFILE_DEL_DIR_FILES, ""), "F\t0\t0\t$");
  // symlink_status looks at the link itself; a plain exists would follow it to the directory
  // outside.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "lnk")));
  EXPECT_EQ(Read(outside_ / "victim"), "keep me");
}

TEST_F(MfileTest, ClearMissingDirectoryGivesOpenFailureReply) {
  // A directory that cannot be opened gives "D" and the error code in place of "F" and the
  // results.
  EXPECT_EQ(Run(MFILE_DEL_DIR_FILES, (dir_ / "nope").string(), ""),
            "D\t" + std::to_string(os_verr_get(ENOENT)) + "\t$");
}

TEST_F(MfileTest, DeleteListsRemoveFilesAndTrees) {
  Write(dir_ / "a", "1");
  Write(dir_ / "b c", "2");
  fs::create_directories(dir_ / "t" / "u");
  Write(dir_ / "t" / "u" / "f", "3");
  const std::string enoent = std::to_string(os_verr_get(ENOENT));
  // One result per line, in list order: the missing name does not stop the list, and the \0\0 tail
  // is not taken as part of "b c".
  EXPECT_EQ(Run(MFILE_DEL_FILE_LIST, "a\nmissing\nb c\\0\\0\n"), "0\t" + enoent + "\t0\t");
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_FALSE(fs::exists(dir_ / "b c"));
  EXPECT_EQ(Run(MFILE_DEL_DIR_LIST, "t\nmissing\n"), "0\t" + enoent + "\t");
  EXPECT_FALSE(fs::exists(dir_ / "t"));
  EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(MfileTest, InitSyncListStopsAtUnknownLetter) {
  Write(dir_ / "f", "1");
  fs::create_directories(dir_ / "old" / "x");
  fs::create_directories(dir_ / "keep");
  Write(dir_ / "plain", "p");
  std::string reply = Run(MFILE_INIT_SYNC_LIST, "C newdir\nF f\nD old\nC plain\nX keep\nD keep\n");
  // Six lines give four results. Creating a directory over the file "plain" fails with the code
  // for EACCES and the list goes on, but the X line ends it without a result of its own.
  EXPECT_EQ(reply, "0\t0\t0\t" + std::to_string(os_verr_get(EACCES)) + "\t");
  struct stat st;
  ASSERT_EQ(stat((dir_ / "newdir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(dir_ / "f"));
  EXPECT_FALSE(fs::exists(dir_ / "old"));
  EXPECT_TRUE(fs::exists(dir_ / "keep"));  // after the X line: not processed
}

TEST_F(MfileTest, InitSyncCreateUsesBatchModeAndOwner) {
  // A stricter inherited mask would change the outcome: 077 would cut 0711 down to 0700, while 022
  // clears no bit of it.
  umask(022);
  opt_.dir_mode = 0711;
  opt_.uid = 12345;
  opt_.gid = 23456;
  Open(opt_);
  // Creating a directory that already exists counts as success, unlike creating one over a plain
  // file.
  EXPECT_EQ(Run(MFILE_INIT_SYNC_LIST, "C made\nC made\n"), "0\t0\t");
  struct stat st;
  ASSERT_EQ(stat((dir_ / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  // Giving a directory to another owner takes root, so other users check only the mode.
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
  }
}

TEST_F(MfileTest, HardLinkListReplacesExistingLinkPath) {
  Write(dir_ / "target", "shared");
  fs::create_directory(dir_ / "sub");
  Write(dir_ / "sub" / "l1", "old content");  // replaced by the link
  Write(dir_ / "plain", "t2");
  // The batch directory and the link subdirectory, separated by \0. Link names are taken under
  // "sub" but targets under the batch directory, so the first line links sub/l1 to target.
  std::string pair = (dir_.string() + "\\0sub\\0\\0");
  std::string reply = Run(MFILE_CREATE_HARDLINK_LIST, pair, "l1\ttarget\\0\\0\nl2\tplain\nl3\tmissing\n");
  EXPECT_EQ(reply, "0\t0\t" + std::to_string(os_verr_get(ENOENT)) + "\t");
  EXPECT_EQ(Inode(dir_ / "sub" / "l1"), Inode(dir_ / "target"));
  EXPECT_EQ(Inode(dir_ / "sub" / "l2"), Inode(dir_ / "plain"));
  EXPECT_EQ(Read(dir_ / "sub" / "l1"), "shared");
}

TEST_F(MfileTest, HardLinkListWithoutSubdirectoryAndMissingTab) {
  Write(dir_ / "target", "x");
  std::string reply = Run(MFILE_CREATE_HARDLINK_LIST, dir_.string(), "a\ttarget\nno tab here\nb\ttarget\n");
  // The line without a tab ends the list: only "a" has a result, and the valid line after it is
  // not carried out.
  EXPECT_EQ(reply, "0\t");
  EXPECT_EQ(Inode(dir_ / "a"), Inode(dir_ / "target"));
  EXPECT_FALSE(fs::exists(dir_ / "b"));
}
