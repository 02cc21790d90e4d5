// Multi-part names and the extended-attribute stream driver.
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "libpal/err/verr.h"
#include "libpal/vfile/os_file.h"
#include "vfile_test_util.h"

namespace {

using vfile_test::g_log;
using vfile_test::write_file;

// Each test starts with a file "f" whose user.tag attribute holds "hello". Tests open names built
// by parts() through the os_file calls, while attr() asks the system directly, so a written value
// is checked without relying on the driver under test.
class XattrTest : public vfile_test::TempDirTest {
 protected:
  // The base SetUp must run first because path() needs dir_. Where the file system under /tmp
  // refuses user attributes, the skip keeps the test body from running at all.
  void SetUp() override {
    TempDirTest::SetUp();
    write_file(path("f"), "plain content");
    if (setxattr(path("f").c_str(), "user.tag", "hello", 5, 0) != 0) {
      GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
    }
  }
  // Joins parts into a multi-part name: each part NUL-terminated, then an
  // empty part.
  static std::string parts(std::initializer_list<std::string> list) {
    // {"a", "X", "tag"} becomes "a\0X\0tag\0", and the NUL that ends c_str() then reads as the
    // empty last part. An empty list gives just that empty part.
    std::string s;
    for (const auto& p : list) s += p + '\0';
    return s;  // c_str() adds the terminating empty part
  }
  std::string attr(const std::string& file, const char* name) const {
    char buf[256];
    const ssize_t n = getxattr(path(file).c_str(), name, buf, sizeof buf);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }
};

TEST_F(XattrTest, ReadingAnAttributeAsAFile) {
  const std::string name = parts({path("f"), "X", "tag"});
  os_file* f = os_file_open(name.c_str(), OS_FILE_RDONLY | OS_FILE_STREAM);
  ASSERT_NE(f, nullptr) << strerror(errno);
  EXPECT_STREQ(f->ops->name, "xattr");
  // The whole multi-part name is kept.
  ASSERT_EQ(f->path.size(), name.size());
  // The name has NULs inside, so a C string comparison would stop after the first part.
  EXPECT_EQ(std::memcmp(f->path.data(), name.data(), name.size()), 0);
  EXPECT_EQ(os_file_size(f), 5);
  char buf[8] = {};
  EXPECT_EQ(os_file_read(f, buf, 3), 3);
  // Three of the five bytes are consumed, so a request for ten returns the remaining two.
  EXPECT_EQ(os_file_read(f, buf + 3, 10), 2);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(os_file_read(f, buf, 10), 0);
  EXPECT_EQ(f->ops->offset(f->handle), 5);
  // Without clearing, the old fifth byte would stay behind the four bytes read next and the text
  // would compare as "elloo".
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(os_file_pread(f, buf, 10, 1), 4);
  EXPECT_STREQ(buf, "ello");
  EXPECT_EQ(os_file_pread(f, buf, 10, 9), 0);
  // The driver has no seek, sync, truncate or sparse support, and each call must report failure
  // instead of pretending to work.
  EXPECT_EQ(os_file_seek(f, 0, 0), -1);
  EXPECT_FALSE(os_file_fsync(f));
  EXPECT_FALSE(os_file_ftruncate(f, 0));
  EXPECT_FALSE(os_file_ioctl(f, OS_FILE_CAN_SPARSE, nullptr, 0));
  EXPECT_TRUE(os_file_close(f));
}

TEST_F(XattrTest, WritingReplacesTheWholeValue) {
  const std::string name = parts({path("f"), "X", "new"});
  // Write-only opens do not need the attribute to exist; sparse is refused.
  os_file* f = os_file_open(name.c_str(), OS_FILE_WRONLY | OS_FILE_STREAM | OS_FILE_SPARSE);
  ASSERT_NE(f, nullptr) << strerror(errno);
  EXPECT_FALSE(f->sparse);
  EXPECT_EQ(os_file_write(f, "abcdef", 6), 6);
  EXPECT_EQ(attr("f", "user.new"), "abcdef");
  // The offset does not place the bytes inside the value: "zz" replaces all of "abcdef" with no
  // padding up to 100. The handle's offset becomes 100, not 102.
  EXPECT_EQ(os_file_pwrit(f, "zz", 2, 100), 2);
  EXPECT_EQ(attr("f", "user.new"), "zz");
  EXPECT_EQ(f->ops->offset(f->handle), 100);
  // A zero-length write must leave the value alone; treated as a replacement it would empty the
  // attribute.
  EXPECT_EQ(os_file_write(f, "ignored", 0), 0);
  EXPECT_EQ(attr("f", "user.new"), "zz");
  EXPECT_TRUE(os_file_close(f));
  EXPECT_EQ(attr("f", "user.tag"), "hello");
}

TEST_F(XattrTest, FinalSymbolicLinkIsNotFollowed) {
  ASSERT_EQ(symlink(path("f").c_str(), path("link").c_str()), 0);
  const std::string via_link = parts({path("link"), "X", "tag"});
  errno = 0;
  EXPECT_EQ(os_file_open(via_link.c_str(), OS_FILE_RDONLY | OS_FILE_STREAM), nullptr);
  EXPECT_NE(errno, 0);
  // A write-only open does not look the attribute up, so the link is only refused at the write.
  os_file* f = os_file_open(via_link.c_str(), OS_FILE_WRONLY | OS_FILE_STREAM);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_write(f, "x", 1), -1);
  os_file_close(f);
  EXPECT_EQ(attr("f", "user.tag"), "hello");
  // A link in the middle of the path is followed.
  ASSERT_EQ(symlink(dir_.c_str(), path("dirlink").c_str()), 0);
  const std::string through = parts({path("dirlink") + "/f", "X", "tag"});
  f = os_file_open(through.c_str(), OS_FILE_RDONLY | OS_FILE_STREAM);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_size(f), 5);
  os_file_close(f);
}

TEST_F(XattrTest, BadMultiPartNames) {
  const struct {
    std::string name;
    int32_t verr;  // 0: fails with the system's errno
  } cases[] = {
      {parts({path("f"), "Y", "tag"}), VERR_NOT_SUPPORTED},
      {parts({path("f"), "S", "tag"}), VERR_NOT_SUPPORTED},
      {std::string(), VERR_INVALID_PARAMETER},
      {parts({path("f"), "X", "tag", "more"}), VERR_INVALID_PARAMETER},
      {parts({path("f"), "X", "missing"}), 0},
      {parts({path("f"), "X"}), 0},  // empty attribute name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    errno = 0;
    EXPECT_EQ(os_file_open(c.name.c_str(), OS_FILE_RDONLY | OS_FILE_STREAM), nullptr);
    if (c.verr != 0) {
      EXPECT_EQ(errno, verr_2_posix(c.verr));
    } else {
      EXPECT_NE(errno, 0);
    }
  }
  // This line comes from the four-part case. g_log gathers everything since SetUp, so it can be
  // searched after the loop.
  EXPECT_NE(g_log.find("[" + path("f") + "] error: more '0' sep, max_sep=3\n"), std::string::npos) << g_log;
}

TEST_F(XattrTest, OnePartNameIsAPlainPath) {
  const std::string name = parts({"file://" + path("f")});
  os_file* f = os_file_open(name.c_str(), OS_FILE_RDONLY | OS_FILE_STREAM);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->ops->name, "file");
  EXPECT_EQ(std::string(os_file_path(f)), path("f"));
  // 13 is the length of "plain content", which shows that the file itself was opened and not its
  // five-byte attribute.
  EXPECT_EQ(os_file_size(f), 13);
  os_file_close(f);
}

}  // namespace
