// Data ranges of sparse files through SEEK_DATA/SEEK_HOLE: every range of a
// file with holes, the bounds of a search, a file that is all hole, and a
// file without holes. Writes whose zeros take no room: the file reads back
// as after a plain write, zeros over old content replace it.
#include "libpal/os/data_range.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "os_test_util.h"

namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

class DataRangeTest : public os_tmp_dir {
 protected:
  // A file of `size` bytes with 4096 bytes of data at each offset.
  int make_sparse(const std::string& rel, int64_t size, const std::vector<int64_t>& offsets) {
    const int fd = open(path(rel).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    const std::string block(4096, 'd');
    for (int64_t off : offsets) EXPECT_EQ(pwrite(fd, block.data(), block.size(), off), 4096);
    EXPECT_EQ(ftruncate(fd, size), 0);
    return fd;
  }
  static Ranges all_ranges(int fd, int64_t from, int64_t end) {
    Ranges out;
    int64_t start = 0;
    int64_t stop = 0;
    while (os_next_data_range(fd, from, end, &start, &stop) == 1) {
      out.emplace_back(start, stop);
      if (stop <= from) break;  // no progress: a failure the test shows
      from = stop;
    }
    return out;
  }
};

constexpr int64_t kMiB = 1 << 20;

TEST_F(DataRangeTest, RangesOfAFileWithHoles) {
  const int fd = make_sparse("s", 16 * kMiB, {0, 4 * kMiB, 4 * kMiB + 4096, 15 * kMiB});
  struct Case {
    const char* what;
    int64_t from;
    int64_t end;
    Ranges expected;
  } const cases[] = {
      {"whole file", 0, 16 * kMiB, {{0, 4096}, {4 * kMiB, 4 * kMiB + 8192}, {15 * kMiB, 15 * kMiB + 4096}}},
      {"from inside a range", 4 * kMiB + 100, 16 * kMiB, {{4 * kMiB + 100, 4 * kMiB + 8192}, {15 * kMiB, 15 * kMiB + 4096}}},
      {"end cuts a range", 0, 4 * kMiB + 10, {{0, 4096}, {4 * kMiB, 4 * kMiB + 10}}},
      {"only holes before the end", 8192, 4 * kMiB, {}},
      {"empty window", 5, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(all_ranges(fd, c.from, c.end), c.expected);
  }
  close(fd);
}

TEST_F(DataRangeTest, AllHoleAndNoHole) {
  const int hole = make_sparse("h", 8 * kMiB, {});
  int64_t start = -1;
  int64_t stop = -1;
  EXPECT_EQ(os_next_data_range(hole, 0, 8 * kMiB, &start, &stop), 0);
  close(hole);
  const int full = make_sparse("f", 3 * 4096, {0, 4096, 8192});
  EXPECT_EQ(all_ranges(full, 0, 3 * 4096), (Ranges{{0, 3 * 4096}}));
  // A window past the end of the file has nothing.
  EXPECT_EQ(os_next_data_range(full, 3 * 4096, 4 * 4096, &start, &stop), 0);
  close(full);
}

std::string read_all(int fd, int64_t size) {
  std::string out(static_cast<size_t>(size), '?');
  EXPECT_EQ(pread(fd, out.data(), out.size(), 0), size);
  return out;
}

int64_t allocated(int fd) {
  struct stat sb {};
  EXPECT_EQ(fstat(fd, &sb), 0);
  return static_cast<int64_t>(sb.st_blocks) * 512;
}

// Zeros, data, zeros in one write of a new file, then a write of zeros
// that reaches from inside the data past the old end, then zeros past the
// end and an empty write beyond it: the image and the size are what plain
// writes give, and only the data is allocated.
TEST_F(DataRangeTest, WritesLeaveHolesOnlyPastTheEnd) {
  const int fd = open(path("w").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string image(4 * kMiB, '\0');
  image.replace(kMiB + 10, 5000, std::string(5000, 'x'));
  ASSERT_EQ(os_pwrite_holes_past_end(fd, image.data(), image.size(), 0), 0);
  EXPECT_EQ(read_all(fd, 4 * kMiB), image) << "the tail hole extends the file";
  EXPECT_LE(allocated(fd), 64 * 1024);

  // Zeros from inside the data to past the end: the data they cover goes.
  const std::string zeros(2 * kMiB, '\0');
  ASSERT_EQ(os_pwrite_holes_past_end(fd, zeros.data(), zeros.size(), kMiB + 4096), 0);
  image.replace(kMiB + 4096, 5000 - 4096 + 10, std::string(5000 - 4096 + 10, '\0'));
  EXPECT_EQ(read_all(fd, 4 * kMiB), image);

  // Zeros past the end extend the file; a write of nothing changes nothing.
  ASSERT_EQ(os_pwrite_holes_past_end(fd, zeros.data(), zeros.size(), 5 * kMiB), 0);
  ASSERT_EQ(os_pwrite_holes_past_end(fd, zeros.data(), 0, 9 * kMiB), 0);
  struct stat sb {};
  ASSERT_EQ(fstat(fd, &sb), 0);
  EXPECT_EQ(sb.st_size, 7 * kMiB);
  EXPECT_LE(allocated(fd), 64 * 1024);
  close(fd);
}

// Write calls this process has made so far (/proc/self/io "syscw").
long write_calls() {
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("syscw:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Data pieces in a row leave together, in writes of 256 KiB, around zeros
// inside the file and past its end; the image is what plain writes give.
TEST_F(DataRangeTest, DataRunsLeaveInOneWriteEach) {
  const int fd = open(path("runs").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string image(4 * kMiB, 'a');
  long before = write_calls();
  ASSERT_EQ(os_pwrite_holes_past_end(fd, image.data(), image.size(), 0), 0);
  // 16 of 256 KiB (one per 4 KiB piece were 1024); a sanitizer's runtime
  // may add a write or two of its own to the process's count.
  const long calls = write_calls() - before;
  EXPECT_GE(calls, 16);
  EXPECT_LE(calls, 24);
  // Data, zeros inside the file (punched), data, zeros past the end, data.
  std::string next(6 * kMiB, 'b');
  next.replace(kMiB, kMiB, std::string(kMiB, '\0'));
  next.replace(4 * kMiB, kMiB, std::string(kMiB, '\0'));
  before = write_calls();
  ASSERT_EQ(os_pwrite_holes_past_end(fd, next.data(), next.size(), 2 * kMiB), 0);
  EXPECT_LE(write_calls() - before, 24);
  image.resize(2 * kMiB);
  image += next;
  EXPECT_EQ(read_all(fd, 8 * kMiB), image);
  close(fd);
}

TEST_F(DataRangeTest, BadDescriptorFails) {
  int64_t start = 0;
  int64_t stop = 0;
  EXPECT_EQ(os_next_data_range(1000000, 0, 10, &start, &stop), -1);
}

}  // namespace
