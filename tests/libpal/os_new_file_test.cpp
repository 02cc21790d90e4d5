// Unnamed new files: invisible until published, published only where the
// name is free, gone without a trace when never published.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "../common/temp_dir.h"
#include "libpal/os/new_file.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool dir_is_empty(const std::string& dir) { return fs::directory_iterator(dir) == fs::directory_iterator(); }

TEST(NewFile, InvisibleUntilPublishedThenHoldsDataAndMode) {
  temp_dir d;
  const std::string target = d.file("new.txt");
  os_new_file f;
  ASSERT_EQ(f.create(target), 0) << strerror(errno);
  ASSERT_EQ(write(f.fd(), "content", 7), 7);
  ASSERT_EQ(fchmod(f.fd(), 0640), 0);
  EXPECT_TRUE(dir_is_empty(d.path()));
  ASSERT_EQ(f.publish(), 0) << strerror(errno);
  EXPECT_EQ(f.fd(), -1);
  EXPECT_EQ(read_file(target), "content");
  struct stat sb {};
  ASSERT_EQ(lstat(target.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  EXPECT_EQ(sb.st_nlink, 1u);
}

TEST(NewFile, NeverPublishedLeavesNothing) {
  temp_dir d;
  {
    os_new_file f;
    ASSERT_EQ(f.create(d.file("gone")), 0);
    ASSERT_EQ(write(f.fd(), "x", 1), 1);
  }
  EXPECT_TRUE(dir_is_empty(d.path()));
}

// Whatever took the name meanwhile stays as it is.
TEST(NewFile, PublishNeverReplacesWhatHoldsTheName) {
  temp_dir d;
  const std::string other = d.write("other", "kept");
  struct Case {
    const char* what;
    void (*make)(const std::string& path, const std::string& other);
  };
  const Case cases[] = {
      {"file", [](const std::string& p, const std::string&) { std::ofstream(p) << "old"; }},
      {"link", [](const std::string& p, const std::string& o) { ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0); }},
      {"directory", [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = d.file(std::string("taken-") + c.what);
    os_new_file f;
    ASSERT_EQ(f.create(target), 0);
    ASSERT_EQ(write(f.fd(), "new", 3), 3);
    c.make(target, other);
    struct stat before {};
    ASSERT_EQ(lstat(target.c_str(), &before), 0);
    errno = 0;
    EXPECT_EQ(f.publish(), -1);
    EXPECT_EQ(errno, EEXIST);
    struct stat after {};
    ASSERT_EQ(lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  EXPECT_EQ(read_file(d.file("taken-file")), "old");
  EXPECT_EQ(read_file(other), "kept");
}

TEST(NewFile, MissingDirectoryFailsAtCreate) {
  temp_dir d;
  os_new_file f;
  errno = 0;
  EXPECT_EQ(f.create(d.file("no/such/dir/file")), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(os_new_file_unsupported(errno));
}

}  // namespace
