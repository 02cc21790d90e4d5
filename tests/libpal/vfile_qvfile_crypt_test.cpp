// The transform hook of the buffered streams with a test provider: every
// byte handed to or read from the driver passes the transform with its file
// offset; refused keys fail opens and key changes. Also the hard assertions.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/vfile/qvfile.h"
#include "vfile_test_util.h"

namespace {

using vfile_test::read_file;
using vfile_test::write_file;

// The provider: XOR with (key byte + file offset), so a byte transformed at
// the wrong offset shows. Key "bad" is refused.
struct provider_state {
  int opened = 0;
  int closed = 0;
  int reads = 0;
  int writes = 0;
};
provider_state g_prov;

struct key_handle {
  uint8_t k;
};

uintptr_t prov_open(const char*, const char* key) {
  if (std::strcmp(key, "bad") == 0) return 0;
  ++g_prov.opened;
  return reinterpret_cast<uintptr_t>(new key_handle{static_cast<uint8_t>(key[0])});
}
void prov_close(uintptr_t h) {
  ++g_prov.closed;
  delete reinterpret_cast<key_handle*>(h);
}
void prov_transform(uintptr_t h, int direction, uint8_t* bytes, size_t len, int64_t offset) {
  (direction == 0 ? g_prov.reads : g_prov.writes)++;
  const uint8_t k = reinterpret_cast<key_handle*>(h)->k;
  for (size_t i = 0; i < len; ++i) bytes[i] ^= static_cast<uint8_t>(k + offset + static_cast<int64_t>(i));
}

std::string scramble(const std::string& plain, char key, int64_t from = 0) {
  std::string out = plain;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(static_cast<uint8_t>(out[i]) ^
                               static_cast<uint8_t>(static_cast<uint8_t>(key) + from + static_cast<int64_t>(i)));
  }
  return out;
}

class QvfileCryptTest : public vfile_test::TempDirTest {
 protected:
  static void SetUpTestSuite() {
    qvfile_init();
    qvfile_set_crypt_func(prov_open, prov_close, prov_transform);
  }
  void TearDown() override {
    EXPECT_EQ(g_prov.opened, g_prov.closed) << "provider handles leaked";
    TempDirTest::TearDown();
  }
};

TEST_F(QvfileCryptTest, WrittenBytesAreTransformedAtTheirOffsets) {
  const std::string url = path("c") + "?alg=xor&key=K";
  qvfile* f = qvopen(url.c_str(), "w");
  ASSERT_NE(f, nullptr);
  const std::string plain = "hello transformed world\n";
  EXPECT_EQ(qvwrite(plain.data(), 1, plain.size(), f), plain.size());
  EXPECT_EQ(qvclose(f), 0);
  EXPECT_EQ(read_file(path("c")), scramble(plain, 'K'));
  EXPECT_GT(g_prov.writes, 0);

  f = qvopen(url.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[64];
  ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
  EXPECT_EQ(std::string(line), plain);
  EXPECT_EQ(qvclose(f), 0);
  EXPECT_GT(g_prov.reads, 0);

  // Without the key the stored bytes come back as they are.
  f = qvopen(path("c").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string raw(plain.size(), '\0');
  EXPECT_EQ(qvread(raw.data(), 1, raw.size(), f), raw.size());
  EXPECT_EQ(raw, scramble(plain, 'K'));
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileCryptTest, LargeTransfersAndAppends) {
  std::string plain(600000, '\0');
  std::mt19937 rng(5);
  for (char& c : plain) c = static_cast<char>(rng());
  const std::string url = path("big") + "?key=Z";
  const std::string original = plain;
  qvfile* f = qvopen(url.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvwrite(plain.data(), 1, 1000, f), 1000u);
  EXPECT_EQ(qvwrite(plain.data() + 1000, 1, plain.size() - 1000, f), plain.size() - 1000);
  EXPECT_EQ(qvclose(f), 0);
  EXPECT_TRUE(read_file(path("big")) == scramble(plain, 'Z'));
  // The caller's bytes are left alone by the transform.
  EXPECT_TRUE(plain == original);

  f = qvopen(url.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvwrite("tail", 1, 4, f), 4u);
  EXPECT_EQ(qvclose(f), 0);

  f = qvopen(url.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string back(plain.size() + 4, '\0');
  EXPECT_EQ(qvread(back.data(), 1, 7, f), 7u);  // a small read fills the buffer
  EXPECT_EQ(qvread(back.data() + 7, 1, back.size() - 7, f), back.size() - 7);
  EXPECT_TRUE(back == plain + "tail");
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileCryptTest, RefusedKeys) {
  write_file(path("p"), "plain");
  EXPECT_EQ(qvopen((path("p") + "?key=bad").c_str(), "r"), nullptr);
  qvfile* f = qvopen(path("p").c_str(), "r+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvfile_set_key(f, "", "bad"), -1);
  // The stream is unchanged and usable.
  char buf[8] = {};
  EXPECT_EQ(qvread(buf, 1, 5, f), 5u);
  EXPECT_STREQ(buf, "plain");
  // A key given later applies from then on, at the file's offsets.
  EXPECT_EQ(qvfile_set_key(f, "", "A"), 0);
  EXPECT_EQ(qvfile_set_key(f, "", "B"), 0);  // replaces (and closes) the first
  EXPECT_EQ(qvwrite("XY", 1, 2, f), 2u);
  EXPECT_EQ(qvclose(f), 0);
  EXPECT_EQ(read_file(path("p")), "plain" + scramble("XY", 'B', 5));
  // An empty key in the query means no transform.
  f = qvopen((path("p") + "?alg=x&key=").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string all(7, '\0');
  EXPECT_EQ(qvread(all.data(), 1, 7, f), 7u);
  EXPECT_EQ(all, read_file(path("p")));
  EXPECT_EQ(qvclose(f), 0);
}

using QvfileDeathTest = QvfileCryptTest;

// Assertion lines go to standard error, where the death test looks for them.
void to_stderr(int, const char*, const char* line, int len) { fwrite(line, 1, static_cast<size_t>(len), stderr); }

TEST_F(QvfileDeathTest, HardAssertions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  log2_ioctl(nullptr, 6, reinterpret_cast<intptr_t>(&to_stderr), 0);
  log2_ioctl(nullptr, 7, reinterpret_cast<intptr_t>(&to_stderr), 0);
  EXPECT_DEATH(qvfile_set_crypt_func(nullptr, prov_close, prov_transform), "_o!=NULL");
  EXPECT_DEATH(qvfile_set_crypt_func(prov_open, nullptr, prov_transform), "_c!=NULL");
  EXPECT_DEATH(qvfile_set_crypt_func(prov_open, prov_close, nullptr), "_d!=NULL");
  EXPECT_DEATH(qvclose(nullptr), "f!=NULL");
  alignas(8) char junk[4096] = {};
  EXPECT_DEATH(qveof(reinterpret_cast<qvfile*>(junk)), "f->magic==VFILE_MAGIC");
}

}  // namespace
