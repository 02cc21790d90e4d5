// Temporaries renamed over their target: the name form, creation beside the
// target, the commit that replaces it, the removal of one never committed,
// the in-kernel copy of the target's data and its user xattrs; partial
// temporaries, which stay when not committed and are resumed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/temp_dir.h"
#include "libpal/os/tmp_file.h"

namespace {

namespace fs = std::filesystem;

// Drives os_tmp_file through its life: create a temporary beside a target, optionally clone the
// target's data and xattrs, write through fd(), then commit or discard. Outcomes are judged on
// real files by the target's content, its inode number and the directory listing, where a leftover
// temporary would show up as a second name. Inner blocks end an object's life early, so the checks
// after them see what its destructor left behind.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in `dir`, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  // directory_iterator leaves out . and .. but lists other dot names, so a leftover .zidi-
  // temporary is seen here.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ASSERT_EQ needs a void function; a failed or short write marks the test as failed but returns
// from this helper alone.
void write_fd(int fd, const std::string& data) {
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

TEST(TmpName, RecognisesOnlyTheExactForm) {
  struct Case {
    const char* name;
    bool is_tmp;
  };
  // The accepted form has exactly twelve lowercase hex digits. The false rows break one part at a
  // time, among them upper case, 11 digits, 13 digits, a missing dot, a cut or longer suffix, and
  // a dash among the digits.
  const std::vector<Case> cases{
      {".zidi-0123456789ab.tmp", true},  {".zidi-ffffffffffff.tmp", true},
      {".zidi-0123456789AB.tmp", false}, {".zidi-0123456789a.tmp", false},
      {".zidi-0123456789abc.tmp", false}, {"zidi-0123456789ab.tmp", false},
      {".zidi-0123456789ab.tm", false},  {".zidi-0123456789ab.tmpx", false},
      {".zidi-01234567-9ab.tmp", false}, {".zidi-notes.tmp", false},
      {"", false},                       {"file.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_tmp_name_is(c.name), c.is_tmp);
  }
}

TEST(TmpName, PartialNamesAreTiedToTargetAndKey) {
  const std::string name = os_tmp_partial_name("big.iso", "123:4.5");
  EXPECT_TRUE(os_tmp_partial_name_is(name)) << name;
  EXPECT_TRUE(os_tmp_name_is(name)) << "listings leave partials out like any temporary";
  EXPECT_FALSE(os_tmp_partial_name_is(".zidi-0123456789ab.tmp"));
  EXPECT_FALSE(os_tmp_partial_name_is(".zidi-0123456789ab.parts"));
  EXPECT_FALSE(os_tmp_partial_name_is(".zidi-0123456789AB.part"));
  EXPECT_EQ(name, os_tmp_partial_name("big.iso", "123:4.5")) << "stable";
  EXPECT_NE(name, os_tmp_partial_name("big.iso", "123:4.6")) << "another source";
  EXPECT_NE(name, os_tmp_partial_name("big.is0", "123:4.5")) << "another target";
  EXPECT_TRUE(name.starts_with(os_tmp_partial_prefix("big.iso")));
  EXPECT_TRUE(os_tmp_partial_name("big.iso", "other").starts_with(os_tmp_partial_prefix("big.iso")));
}

// A partial temporary stays when it is not committed, is resumed with its
// content by the next writer of the same name, and goes only by discard or
// by taking the target's place.
TEST(TmpFile, PartialStaysAndIsResumed) {
  temp_dir dir;
  const std::string target = dir.write("f", "old", 0644);
  const std::string name = os_tmp_partial_name("f", "k");
  {
    os_tmp_file tmp;
    ASSERT_EQ(tmp.resume(target, name), 0) << "nothing to resume yet";
    ASSERT_EQ(tmp.make(), 0);
    EXPECT_TRUE(tmp.partial());
    EXPECT_EQ(fs::path(tmp.path()).filename().string(), name);
    write_fd(tmp.fd(), "half");
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{name, "f"}));
  {
    os_tmp_file tmp;
    ASSERT_EQ(tmp.resume(target, name), 1);
    EXPECT_EQ(read_file(tmp.path()), "half");
    ASSERT_EQ(lseek(tmp.fd(), 0, SEEK_END), 4);
    write_fd(tmp.fd(), " and the rest");
    EXPECT_EQ(read_file(target), "old");
    ASSERT_EQ(tmp.commit(), 0);
  }
  EXPECT_EQ(read_file(target), "half and the rest");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});

  os_tmp_file tmp;
  ASSERT_EQ(tmp.resume(target, name), 0);
  ASSERT_EQ(tmp.make(), 0);
  tmp.discard();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
}

// What is not resumed: a partial last written more than a day ago, one
// with further names, another kind of entry under the name (all removed),
// and one another writer holds (left to it: this writer gets an ordinary
// temporary). A resumed one loses the attributes it held.
TEST(TmpFile, PartialThatCannotBeResumed) {
  temp_dir dir;
  const std::string target = dir.write("f", "old", 0644);
  const std::string name = os_tmp_partial_name("f", "k");
  const std::string partial = dir.path() + "/" + name;
  const auto leave_partial = [&] {
    os_tmp_file tmp;
    ASSERT_EQ(tmp.resume(target, name), 0);
    ASSERT_EQ(tmp.make(), 0);
    write_fd(tmp.fd(), "half");
  };

  leave_partial();
  const time_t old = time(nullptr) - kOsTmpPartialMaxAgeSec - 60;
  const struct timespec ts[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, partial.c_str(), ts, 0), 0);
  {
    os_tmp_file tmp;
    EXPECT_EQ(tmp.resume(target, name), 0) << "too old";
    EXPECT_FALSE(fs::exists(partial));
  }

  leave_partial();
  ASSERT_EQ(link(partial.c_str(), (dir.path() + "/other").c_str()), 0);
  {
    os_tmp_file tmp;
    EXPECT_EQ(tmp.resume(target, name), 0) << "linked elsewhere";
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(read_file(dir.path() + "/other"), "half");
  }
  fs::remove(dir.path() + "/other");

  ASSERT_EQ(symlink("f", partial.c_str()), 0);
  {
    os_tmp_file tmp;
    EXPECT_EQ(tmp.resume(target, name), 0) << "a link";
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    EXPECT_EQ(read_file(target), "old");
  }

  leave_partial();
  {
    const int holder = open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    os_tmp_file tmp;
    EXPECT_EQ(tmp.resume(target, name), 0) << "held by another writer";
    ASSERT_EQ(tmp.make(), 0);
    EXPECT_FALSE(tmp.partial());
    EXPECT_TRUE(os_tmp_name_is(fs::path(tmp.path()).filename().string()));
    EXPECT_EQ(read_file(partial), "half") << "the other writer's partial is left alone";
    close(holder);
  }

  if (setxattr(partial.c_str(), "user.mark", "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  os_tmp_file tmp;
  ASSERT_EQ(tmp.resume(target, name), 1);
  char value[8];
  EXPECT_LT(fgetxattr(tmp.fd(), "user.mark", value, sizeof value), 0) << "a resumed partial keeps no attributes";
}

TEST(TmpFile, CommitReplacesTheTargetWithTheNewContent) {
  temp_dir dir;
  const std::string target = dir.write("f", "old content", 0644);
  struct stat before {};
  ASSERT_EQ(stat(target.c_str(), &before), 0);
  {
    os_tmp_file tmp;
    ASSERT_EQ(tmp.create(target), 0);
    // Beside the target, hidden, exclusive to its owner until the caller
    // gives it the final mode.
    const std::string name = fs::path(tmp.path()).filename().string();
    EXPECT_TRUE(os_tmp_name_is(name)) << name;
    EXPECT_EQ(fs::path(tmp.path()).parent_path(), fs::path(dir.path()));
    struct stat sb {};
    ASSERT_EQ(fstat(tmp.fd(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    write_fd(tmp.fd(), "new");
    EXPECT_EQ(read_file(target), "old content") << "the target is untouched until the commit";
    ASSERT_EQ(tmp.commit(), 0);
    // A successful commit gives up the descriptor, so nothing more can be written through this
    // object.
    EXPECT_EQ(tmp.fd(), -1);
  }
  EXPECT_EQ(read_file(target), "new");
  struct stat after {};
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  // The old inode is still in use while the temporary is made, so the two cannot share a number; a
  // different one proves a rename, not a rewrite in place.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
}

TEST(TmpFile, UncommittedTemporaryIsRemovedAndTargetKept) {
  temp_dir dir;
  const std::string target = dir.write("f", "old content", 0644);
  {
    os_tmp_file tmp;
    ASSERT_EQ(tmp.create(target), 0);
    write_fd(tmp.fd(), "half");
    // Two names, f and the temporary, show that there was something for the destructor to remove.
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
  }
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});

  os_tmp_file tmp;
  ASSERT_EQ(tmp.create(target), 0);
  tmp.discard();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
  // The object outlives its temporary here, so commit has to report failure instead of success
  // with the target unchanged.
  EXPECT_NE(tmp.commit(), 0) << "nothing left to commit";
}

TEST(TmpFile, CreateAtWorksBelowAnOpenDirectoryAndMakesAMissingTarget) {
  temp_dir dir;
  // An O_PATH descriptor cannot be read but serves as a base for the *at calls. It is closed only
  // after the block, so it outlives the object that was given it.
  const int dfd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  {
    os_tmp_file tmp;
    ASSERT_EQ(tmp.create_at(dfd, "new"), 0);
    // After create_at the path is the bare name relative to dfd; after create it includes the
    // directory.
    EXPECT_TRUE(os_tmp_name_is(tmp.path()));
    write_fd(tmp.fd(), "fresh");
    ASSERT_EQ(tmp.commit(), 0);
  }
  close(dfd);
  EXPECT_EQ(read_file(dir.file("new")), "fresh");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"new"});
}

TEST(TmpFile, CloneCopiesTheTargetsDataAndXattrs) {
  temp_dir dir;
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // The bytes run 7, 138, 13 and so on, repeating only every 256, so most misplaced copies would
  // show. The 17 bytes past 3 MiB make the file end in a partial block.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  const std::string target = dir.write("f", data, 0644);
  ASSERT_EQ(setxattr(target.c_str(), "user.one", "v1", 2, 0), 0);
  // An empty value is not a missing attribute: getxattr gives 0 for the first and -1 for the
  // second.
  ASSERT_EQ(setxattr(target.c_str(), "user.empty", "", 0, 0), 0);
  os_tmp_file tmp;
  ASSERT_EQ(tmp.create(target), 0);
  int64_t copied = -1;
  ASSERT_EQ(tmp.clone_target(&copied), 0);
  // Either 0 or the full 3145745 bytes may be reported, nothing in between; the content check
  // after the commit proves the data arrived in both cases.
  EXPECT_TRUE(copied == 0 || copied == static_cast<int64_t>(data.size())) << copied;
  ASSERT_EQ(tmp.copy_target_xattrs(), 0);
  // One byte is changed and the rest left alone, so the final comparison needs both the clone and
  // the later write to have landed.
  ASSERT_EQ(pwrite(tmp.fd(), "X", 1, 5), 1);
  ASSERT_EQ(tmp.commit(), 0);
  data[5] = 'X';
  EXPECT_EQ(read_file(target), data);
  char value[8] = {};
  EXPECT_EQ(getxattr(target.c_str(), "user.one", value, sizeof value), 2);
  EXPECT_EQ(std::string(value, 2), "v1");
  EXPECT_EQ(getxattr(target.c_str(), "user.empty", value, sizeof value), 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"}) << "the old file is gone";
}

// A copied clone takes the target's place by an exchange of names; whatever
// happened to the target meanwhile, the commit ends with either the new
// content under the name or a failure that leaves the name's entry alone.
TEST(TmpFile, CommitOfACloneAfterTheTargetChanged) {
  // The lambdas below capture nothing, which lets them convert to this plain function pointer.
  struct Case {
    const char* what;
    void (*change)(const std::string& target);
    bool commits;
  };
  const std::vector<Case> cases{
      {"untouched", [](const std::string&) {}, true},
      {"removed", [](const std::string& t) { ASSERT_EQ(unlink(t.c_str()), 0); }, true},
      {"replaced by a file",
       [](const std::string& t) {
         ASSERT_EQ(unlink(t.c_str()), 0);
         std::ofstream(t) << "other";
       },
       true},
      {"replaced by a directory",
       [](const std::string& t) {
         ASSERT_EQ(unlink(t.c_str()), 0);
         ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string target = dir.write("f", std::string(1 << 20, 'o'), 0644);
    // Declared after dir, so it is destroyed first, while the directory still exists.
    os_tmp_file tmp;
    ASSERT_EQ(tmp.create(target), 0);
    int64_t copied = -1;
    ASSERT_EQ(tmp.clone_target(&copied), 0);
    ASSERT_EQ(pwrite(tmp.fd(), "new", 3, 0), 3);
    c.change(target);
    // Only the directory makes the commit fail, since a regular file cannot be renamed over one; a
    // missing name or another file gives way.
    ASSERT_EQ(tmp.commit() == 0, c.commits);
    // A failed commit may leave the temporary in place, so it is discarded before the listing.
    // After a successful commit this call must leave the new file alone.
    tmp.discard();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
    // Three bytes were overwritten, so 1048573 of the 1048576 letters follow them. In the replaced
    // case the text other is gone.
    if (c.commits)
      EXPECT_EQ(read_file(target), "new" + std::string((1 << 20) - 3, 'o'));
    else
      EXPECT_TRUE(fs::is_directory(target));
  }
}

// A deferred clone makes nothing until make_clone: committed untouched it
// leaves the target as it was (same inode, no temporary); made, written
// and committed it replaces the target like any clone.
TEST(TmpFile, DeferredCloneIsMadeOnlyForAChange) {
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change);
    temp_dir dir;
    const std::string target = dir.write("f", "old content", 0644);
    ASSERT_EQ(setxattr(target.c_str(), "user.tag", "v", 1, 0), 0);
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    os_tmp_file tmp;
    ASSERT_EQ(tmp.defer_clone(target), 0);
    EXPECT_TRUE(tmp.deferred());
    EXPECT_EQ(tmp.fd(), -1);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
    if (change) {
      int64_t copied = -1;
      ASSERT_EQ(tmp.make_clone(&copied), 0);
      EXPECT_FALSE(tmp.deferred());
      EXPECT_TRUE(os_tmp_name_is(fs::path(tmp.path()).filename().string())) << tmp.path();
      ASSERT_EQ(pwrite(tmp.fd(), "N", 1, 0), 1);
    }
    // Runs in both rounds: while still deferred, this and commit have to return 0 with no
    // temporary to work on; after make_clone it carries user.tag to the new inode.
    ASSERT_EQ(tmp.copy_target_xattrs(), 0);
    ASSERT_EQ(tmp.commit(), 0);
    EXPECT_EQ(read_file(target), change ? "Nld content" : "old content");
    struct stat after {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    // Unchanged, the inodes match and true equals true; changed, they differ and false equals
    // false.
    EXPECT_EQ(after.st_ino == before.st_ino, !change);
    // A null buffer of size 0 asks for the length alone, which is 1 for the value v.
    EXPECT_EQ(getxattr(target.c_str(), "user.tag", nullptr, 0), 1);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
  }
}

TEST(TmpFile, CloneOfAMissingOrSpecialTargetLeavesTheTemporaryEmpty) {
  temp_dir dir;
  // Opening a FIFO for reading normally waits for a writer, so a clone that treated it as a plain
  // file could hang here.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  for (const char* name : {"missing", "fifo"}) {
    SCOPED_TRACE(name);
    os_tmp_file tmp;
    ASSERT_EQ(tmp.create(dir.file(name)), 0);
    // Starts at -1 so that the 0 below proves clone_target stored a count.
    int64_t copied = -1;
    ASSERT_EQ(tmp.clone_target(&copied), 0);
    EXPECT_EQ(copied, 0);
    ASSERT_EQ(tmp.copy_target_xattrs(), 0);
    struct stat sb {};
    ASSERT_EQ(fstat(tmp.fd(), &sb), 0);
    EXPECT_EQ(sb.st_size, 0);
  }
}

}  // namespace
