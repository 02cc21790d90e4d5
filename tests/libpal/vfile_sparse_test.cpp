// Sparse writes: zero runs become holes on truncated files, are written on
// files that keep old content, and close sets the logical length.
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "libpal/vfile/os_file.h"
#include "vfile_test_util.h"

namespace {

using vfile_test::read_file;
using vfile_test::write_file;

constexpr int64_t kPiece = 65536;
// The engine's flag words (the stream bit needs a multi-part name).
constexpr uint32_t kSparseNew = 0x2E002A;      // write-only, truncating
constexpr uint32_t kSparseRewrite = 0x2E000C;  // read-write, keeps content

class SparseTest : public vfile_test::TempDirTest {
 protected:
  // The path as a one-part multi-part name ("path\0\0").
  std::string name(const std::string& file) const { return path(file) + '\0'; }

  int64_t allocated(const std::string& file) const {
    struct stat st {};
    EXPECT_EQ(stat(path(file).c_str(), &st), 0);
    return static_cast<int64_t>(st.st_blocks) * 512;
  }
  int64_t length(const std::string& file) const {
    struct stat st {};
    EXPECT_EQ(stat(path(file).c_str(), &st), 0);
    return st.st_size;
  }
};

TEST_F(SparseTest, TruncatedFileGetsHoleForLeadingZeros) {
  std::vector<char> buf(kPiece + 1, 0);
  buf[kPiece] = 'x';
  os_file* f = os_file_open(name("s").c_str(), kSparseNew);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->sparse);
  EXPECT_FALSE(f->write_zeros);
  EXPECT_EQ(f->size, 0);
  EXPECT_EQ(os_file_pwrit(f, buf.data(), kPiece + 1, 0), kPiece + 1);
  EXPECT_EQ(f->size, kPiece + 1);
  EXPECT_TRUE(os_file_close(f));
  EXPECT_EQ(length("s"), kPiece + 1);
  EXPECT_LE(allocated("s"), 16384);  // only the last piece's block
  EXPECT_EQ(read_file(path("s")), std::string(buf.begin(), buf.end()));
}

TEST_F(SparseTest, KeptContentGetsZerosWritten) {
  write_file(path("s"), std::string(kPiece + 1, 'y'));
  std::vector<char> buf(kPiece + 1, 0);
  buf[kPiece] = 'x';
  os_file* f = os_file_open(name("s").c_str(), kSparseRewrite);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->sparse);
  EXPECT_TRUE(f->write_zeros);
  EXPECT_EQ(f->size, kPiece + 1);
  EXPECT_EQ(os_file_pwrit(f, buf.data(), kPiece + 1, 0), kPiece + 1);
  EXPECT_TRUE(os_file_close(f));
  EXPECT_EQ(read_file(path("s")), std::string(buf.begin(), buf.end()));
  EXPECT_GE(allocated("s"), kPiece);
}

TEST_F(SparseTest, MixedRunsAndTrailingHole) {
  // data piece, two zero pieces, a short data tail, then zeros to the end.
  std::vector<char> buf(5 * kPiece + 10, 0);
  std::memset(buf.data(), 'a', kPiece);
  std::memset(buf.data() + 3 * kPiece, 'b', 10);
  const int64_t off = 4096;
  os_file* f = os_file_open(name("m").c_str(), kSparseNew);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_pwrit(f, buf.data(), static_cast<int64_t>(buf.size()), off),
            static_cast<int64_t>(buf.size()));
  // A write inside the written range does not shrink the logical size.
  EXPECT_EQ(os_file_pwrit(f, "c", 1, 0), 1);
  EXPECT_EQ(f->size, off + static_cast<int64_t>(buf.size()));
  EXPECT_TRUE(os_file_close(f));

  const std::string content = read_file(path("m"));
  ASSERT_EQ(static_cast<int64_t>(content.size()), off + static_cast<int64_t>(buf.size()));
  std::string expect(static_cast<size_t>(off), '\0');
  expect[0] = 'c';
  expect.append(buf.begin(), buf.end());
  EXPECT_EQ(content, expect);
  // Written: one block at 0, 64 KiB of 'a', the piece holding "b": far less
  // than the logical length.
  EXPECT_LE(allocated("m"), 2 * kPiece + 16384);
}

TEST_F(SparseTest, KeptContentWithMixedRuns) {
  write_file(path("k"), std::string(3 * kPiece, 'o'));
  std::vector<char> buf(3 * kPiece, 0);
  std::memset(buf.data() + kPiece, 'n', kPiece);
  os_file* f = os_file_open(name("k").c_str(), kSparseRewrite);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_pwrit(f, buf.data(), 3 * kPiece, 0), 3 * kPiece);
  EXPECT_TRUE(os_file_close(f));
  EXPECT_EQ(read_file(path("k")), std::string(buf.begin(), buf.end()));
}

TEST_F(SparseTest, OnlyWritableLocalFilesBecomeSparse) {
  write_file(path("r"), "abc");
  os_file* f = os_file_open(path("r").c_str(), OS_FILE_RDONLY | OS_FILE_SPARSE);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->sparse);
  os_file_close(f);
  f = os_file_open("/dev/null", OS_FILE_WRONLY | OS_FILE_SPARSE);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->sparse);
  os_file_close(f);
  // Without the sparse bit zeros are written as data.
  std::vector<char> zeros(2 * kPiece, 0);
  f = os_file_open(path("plain").c_str(), OS_FILE_WRONLY | OS_FILE_CREATE);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->sparse);
  EXPECT_EQ(os_file_pwrit(f, zeros.data(), 2 * kPiece, 0), 2 * kPiece);
  os_file_close(f);
  EXPECT_GE(allocated("plain"), 2 * kPiece);
}

TEST_F(SparseTest, FailedWriteGivesMinusOne) {
  os_file* f = os_file_open(name("s").c_str(), kSparseNew);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_pwrit(f, "data", 4, -2), -1);
  EXPECT_EQ(f->size, 0);
  EXPECT_TRUE(os_file_close(f));
}

}  // namespace
