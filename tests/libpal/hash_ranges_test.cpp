// Block lists of ranges whose blocks are shared among the workers in runs:
// files smaller than a block, exactly N blocks, a short last block, block
// sizes that do not divide a run, ranges that start inside the file and
// ranges that end past it, in parallel and sequential mode alike. Every
// block digest is recomputed by md5sum and xxhsum on the file cut with
// split(1); a read that fails inside the range keeps exactly the blocks
// before it, whatever the workers did after it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hash_test_util.h"
#include "libpal/hash/file_hash.h"
#include "libpal/vfile/os_file.h"

namespace {

struct file_closer {
  void operator()(os_file* f) const { os_file_close(f); }
};
struct hash_closer {
  void operator()(file_hash* h) const { file_hash_close(h); }
};

// Digests of the blocks of `bs` bytes of data[off, off + len), by `tool`
// ("md5sum" or "xxhsum -H2") over the pieces split(1) cuts.
std::vector<std::string> tool_blocks(const temp_dir& dir, const std::vector<uint8_t>& data, size_t off, size_t len,
                                     size_t bs, const std::string& tool) {
  len = std::min(len, data.size() - std::min(off, data.size()));
  if (len == 0) return {};
  const std::string whole = dir.file("range");
  write_file(whole, std::vector<uint8_t>(data.begin() + ptrdiff_t(off), data.begin() + ptrdiff_t(off + len)));
  const std::string pieces = dir.file("pieces");
  std::istringstream out(run("rm -rf '" + pieces + "' && mkdir '" + pieces + "' && split -d -a 6 -b " +
                             std::to_string(bs) + " '" + whole + "' '" + pieces + "/p' && cd '" + pieces + "' && " +
                             tool + " p*"));
  std::vector<std::string> digests;
  for (std::string line; std::getline(out, line);) digests.push_back(first_word(line));
  return digests;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : "|") + x;
  return s;
}

std::string records(file_hash* h) {
  std::string buf(4 << 20, '\0');
  const int n = file_hash_get_records(h, buf.data(), buf.size());
  EXPECT_GE(n, 0);
  return buf.substr(0, size_t(std::max(n, 0)));
}

struct range_case {
  const char* what;
  size_t file_size;
  uint32_t bs;
  size_t off;
  uint32_t len;
  int32_t code;  // 0, or the error of file_hash_cal
};

// Runs are 256 KiB: 64 blocks of 4096 bytes, 4 of 65536, 262 of 1000, and
// one block of 300000.
const range_case kCases[] = {
    {"smaller than a block", 1000, 4096, 0, 4096, 0},
    {"exactly one block", 4096, 4096, 0, 4096, 0},
    {"exactly N blocks over three runs", 130 * 4096, 4096, 0, 130 * 4096, 0},
    {"short last block", 130 * 4096 + 17, 4096, 0, 131 * 4096, 0},
    {"range ends inside the last block", 130 * 4096 + 17, 4096, 0, 200 * 4096, 0},
    {"range starts inside a run", 300 * 4096 + 5, 4096, 3 * 4096 + 100, 200 * 4096, 0},
    {"block size not dividing a run", 300001, 1000, 0, 301000, 0},
    {"blocks larger than a run", 1000000, 300000, 0, 1200000, 0},
    {"file ends on a block boundary in the first run", 2 * 65536, 65536, 0, 8 * 65536, -110},
    {"file ends on a block boundary in a later run", 130 * 4096, 4096, 0, 200 * 4096, -110},
    {"range starts at the end", 10 * 4096, 4096, 10 * 4096, 4096, -110},
};

TEST(FileHashRanges, BlockListsMatchTheToolsInBothModes) {
  temp_dir dir;
  for (const range_case& c : kCases) {
    const auto data = random_bytes(c.file_size, uint32_t(c.file_size));
    const std::string path = dir.file("data");
    write_file(path, data);
    const auto md5s = tool_blocks(dir, data, c.off, c.len, c.bs, "md5sum");
    const auto xxhs = tool_blocks(dir, data, c.off, c.len, c.bs, "xxhsum -H2");
    ASSERT_EQ(md5s.size(), xxhs.size()) << c.what;
    const std::string expected = "pmd5 " + join(md5s) + "\npxxh3 " + join(xxhs);
    std::unique_ptr<os_file, file_closer> f(os_file_open(path.c_str(), OS_FILE_RDONLY));
    ASSERT_NE(f, nullptr);
    std::string finals[2];
    for (bool parallel : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (parallel ? " parallel" : " sequential"));
      errp err;
      file_hash_param p;
      p.flags = FILE_HASH_PMD5 | FILE_HASH_PXXH3;
      p.user = f.get();
      p.block_size = c.bs;
      p.parallel = parallel;
      std::unique_ptr<file_hash, hash_closer> h(file_hash_open(&p, &err));
      ASSERT_NE(h, nullptr);
      const int ret = file_hash_cal(h.get(), int64_t(c.off), c.len);
      if (c.code == 0) {
        EXPECT_EQ(ret, 0) << errp_str(&err);
      } else {
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(err.code, c.code);
      }
      // After a failure too: the blocks before the end are kept.
      EXPECT_EQ(records(h.get()), expected);
      uint8_t d[16];
      ASSERT_EQ(file_hash_get(h.get(), FILE_HASH_PXXH3, d, sizeof d), 16);
      finals[parallel] = hex(d, sizeof d);
    }
    EXPECT_EQ(finals[0], finals[1]) << c.what;
  }
}

// A file whose bytes in [bad, bad + 1) cannot be read; everything else can.
struct bad_spot {
  const std::vector<uint8_t>* data;
  int64_t bad;
};

int64_t bad_spot_read(void* user, void* buf, int64_t len, int64_t off) {
  auto* f = static_cast<bad_spot*>(user);
  if (off >= int64_t(f->data->size())) return 0;
  if (off <= f->bad && f->bad < off + len) {
    if (off == f->bad) return -1;
    len = f->bad - off;
  }
  len = std::min<int64_t>(len, int64_t(f->data->size()) - off);
  std::memcpy(buf, f->data->data() + off, size_t(len));
  return len;
}

void bad_spot_error(void*, errp* e) { ERRP_SET(e, -251, "bad sector"); }

// The unreadable byte starts the ninth 256 KiB run (and the second 2 MiB
// fill of the read-ahead): the blocks after it are read by the workers but
// must not count, in the list or in the sums.
TEST(FileHashRanges, ReadFailureKeepsOnlyTheBlocksBeforeIt) {
  temp_dir dir;
  const auto data = random_bytes(4 << 20, 9);
  bad_spot f{&data, 2 << 20};
  const auto before = tool_blocks(dir, data, 0, 2 << 20, 65536, "md5sum");
  ASSERT_EQ(before.size(), 32u);
  std::string finals[2];
  for (bool parallel : {true, false}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    errp err;
    file_hash_param p;
    p.flags = FILE_HASH_PMD5;
    p.user = &f;
    p.read = bad_spot_read;
    p.error = bad_spot_error;
    p.block_size = 65536;
    p.parallel = parallel;
    std::unique_ptr<file_hash, hash_closer> h(file_hash_open(&p, &err));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(file_hash_cal(h.get(), 0, 4 << 20), -1);
    EXPECT_EQ(err.code, -251);
    EXPECT_STREQ(errp_str(&err), "bad sector");
    EXPECT_EQ(records(h.get()), "pmd5 " + join(before));
    uint8_t d[16];
    ASSERT_EQ(file_hash_get(h.get(), FILE_HASH_PMD5, d, sizeof d), 16);
    finals[parallel] = hex(d, sizeof d);
  }
  EXPECT_EQ(finals[0], finals[1]);
}

}  // namespace
