// Digest algorithms: SM3 test vectors, one-shot digests of every kind
// against the command-line tools, the CRC-8, the number-list codec and the
// state texts (round trip and rejected corruptions).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hash_test_util.h"
#include "libpal/hash/hash_algo.h"
#include "libpal/hash/hash_psum.h"
#include "libpal/hash/hash_text.h"
#include "libpal/hash/sm3.h"

namespace {

std::string sm3_hex(const std::string& in) {
  uint8_t out[32];
  sm3(in.data(), in.size(), out);
  return hex(out, 32);
}

TEST(Sm3, PublishedTestVectors) {
  EXPECT_EQ(sm3_hex("abc"), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  std::string abcd;
  for (int i = 0; i < 16; ++i) abcd += "abcd";
  EXPECT_EQ(sm3_hex(abcd), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
}

TEST(Sm3, StreamingSplitsGiveTheSameDigest) {
  const auto data = random_bytes(1000, 7);
  uint8_t whole[32];
  sm3(data.data(), data.size(), whole);
  for (size_t step : {1u, 3u, 63u, 64u, 65u, 500u}) {
    SCOPED_TRACE(step);
    sm3_ctx c;
    sm3_starts(&c);
    for (size_t i = 0; i < data.size(); i += step) sm3_update(&c, data.data() + i, std::min(step, data.size() - i));
    uint8_t out[32];
    sm3_finish(&c, out);
    EXPECT_EQ(hex(out, 32), hex(whole, 32));
  }
}

// Every kind, one-shot and running, against an independent tool, for sizes
// around the internal block boundaries.
TEST(HashAlgo, DigestsMatchCommandLineTools) {
  temp_dir dir;
  const struct {
    hash_kind kind;
    std::string cmd;  // prints the digest of the file given after it
    bool equals_form;
  } tools[] = {
      {hash_kind::md5, "md5sum", false},          {hash_kind::sha1, "sha1sum", false},
      {hash_kind::sha256, "sha256sum", false},    {hash_kind::sha512, "sha512sum", false},
      {hash_kind::sm3, "openssl dgst -sm3", true}, {hash_kind::xxh3, "xxhsum -H2", false},
  };
  for (size_t size : {0u, 1u, 55u, 64u, 111u, 128u, 240u, 241u, 1024u, 100000u}) {
    const auto data = random_bytes(size, uint32_t(size) + 1);
    const std::string path = dir.file("f" + std::to_string(size));
    write_file(path, data);
    for (const auto& t : tools) {
      SCOPED_TRACE(t.cmd + " size " + std::to_string(size));
      const std::string out = run(t.cmd + " '" + path + "'");
      const std::string expected = t.equals_form ? after_equals(out) : first_word(out);
      ASSERT_FALSE(expected.empty());
      uint8_t d[HASH_MAX_DIGEST];
      hash_block_digest(t.kind, data.data(), data.size(), d);
      EXPECT_EQ(hex(d, expected.size() / 2), expected);
      auto r = hash_running_new(t.kind);
      for (size_t i = 0; i < data.size(); i += 77) r->update(data.data() + i, std::min<size_t>(77, data.size() - i));
      r->digest(d);
      EXPECT_EQ(hex(d, expected.size() / 2), expected);
    }
  }
}

TEST(HashAlgo, Crc8CheckValue) {
  const char* check = "123456789";
  EXPECT_EQ(hash_crc8(reinterpret_cast<const uint8_t*>(check), 9), 0xF4);  // CRC-8/SMBUS
  const uint8_t zero[4] = {0, 0, 0, 0};
  EXPECT_EQ(hash_crc8(zero, 4), 0);
}

TEST(HashText, NumberListRoundTripAndRejections) {
  const uint64_t values[] = {0, 1, 0xabc, 0xffffffff};
  std::string s;
  hash_text_put_list(s, values, 4);
  EXPECT_EQ(s, "0,1,abc,ffffffff");
  auto back = hash_text_get_list(s, 4, 0xffffffff);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[2], 0xabcu);
  const struct {
    const char* text;
    size_t count;
  } bad[] = {{"0,1,abc", 4}, {"0,1,abc,ff,1", 4}, {"0,1,,ff", 4}, {"0,1,xyz,ff", 4},
             {"0,1,abc,100000000", 4}, {"0,1,abc,ff,", 4}, {"", 1}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    EXPECT_FALSE(hash_text_get_list(b.text, b.count, 0xffffffff));
  }
}

// Saving a running state part-way and restoring it into a fresh state gives
// the digest of one pass; corrupted texts are refused and leave the state
// untouched.
TEST(HashAlgo, StateTextRoundTripAndCorruption) {
  const auto data = random_bytes(5000, 99);
  const struct {
    hash_kind kind;
    size_t numbers;  // 0: one hexadecimal string
  } kinds[] = {{hash_kind::md5, 70}, {hash_kind::sha1, 71}, {hash_kind::sha256, 74},
               {hash_kind::sha512, 138}, {hash_kind::sm3, 74}, {hash_kind::xxh3, 0}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(int(k.kind));
    auto a = hash_running_new(k.kind);
    a->update(data.data(), 3001);
    const std::string saved = a->save();
    if (k.numbers != 0) {
      EXPECT_EQ(size_t(std::count(saved.begin(), saved.end(), ',')) + 1, k.numbers);
    } else {
      EXPECT_EQ(saved.size(), 1152u);
    }
    auto b = hash_running_new(k.kind);
    ASSERT_TRUE(b->restore(saved));
    EXPECT_EQ(b->save(), saved);
    a->update(data.data() + 3001, data.size() - 3001);
    b->update(data.data() + 3001, data.size() - 3001);
    uint8_t da[HASH_MAX_DIGEST] = {}, db[HASH_MAX_DIGEST] = {};
    a->digest(da);
    b->digest(db);
    EXPECT_EQ(std::memcmp(da, db, HASH_MAX_DIGEST), 0);

    auto c = hash_running_new(k.kind);
    const std::string fresh = c->save();
    EXPECT_FALSE(c->restore(saved.substr(0, saved.size() - 2)));  // one number or byte short
    EXPECT_FALSE(c->restore(saved + ",0"));
    std::string nonhex = saved;
    nonhex[0] = 'g';
    EXPECT_FALSE(c->restore(nonhex));
    EXPECT_EQ(c->save(), fresh);
  }
}

// The length counter of a state text counts bytes (low word first) at a
// fixed place, whatever the library keeps inside, and a restored state
// pads with it: a changed counter changes the digest.
TEST(HashAlgo, StateTextCounterIsTheByteCount) {
  const auto data = random_bytes(3001, 7);
  const struct {
    hash_kind kind;
    size_t count, low, high;  // number of fields, places of the counter words
  } kinds[] = {{hash_kind::md5, 70, 4, 5}, {hash_kind::sha1, 71, 5, 6}, {hash_kind::sha512, 138, 8, 9}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(int(k.kind));
    auto a = hash_running_new(k.kind);
    a->update(data.data(), data.size());
    auto v = hash_text_get_list(a->save(), k.count, ~uint64_t(0));
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[k.low], 3001u);
    EXPECT_EQ((*v)[k.high], 0u);
    (*v)[k.high] = 1;  // 2^32 (or 2^64) bytes more
    std::string moved;
    hash_text_put_list(moved, v->data(), v->size());
    auto b = hash_running_new(k.kind);
    ASSERT_TRUE(b->restore(moved));
    EXPECT_EQ(b->save(), moved);
    uint8_t da[HASH_MAX_DIGEST] = {}, db[HASH_MAX_DIGEST] = {};
    a->digest(da);
    b->digest(db);
    EXPECT_NE(std::memcmp(da, db, HASH_MAX_DIGEST), 0);
  }
  auto sha = hash_running_new(hash_kind::sha256);
  sha->update(data.data(), data.size());
  auto v = hash_text_get_list(sha->save(), 74, ~uint64_t(0));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], 3001u);
  EXPECT_EQ((*v)[9], 3001u % 64);
}

TEST(HashAlgo, StateTextRejectsOutOfRangeFields) {
  auto md5 = hash_running_new(hash_kind::md5);
  std::string s = md5->save();
  EXPECT_FALSE(md5->restore(s.substr(0, s.rfind(',')) + ",100"));  // a buffered byte above ff
  auto sha256 = hash_running_new(hash_kind::sha256);
  sha256->update("abc", 3);
  s = sha256->save();
  // The buffered count must agree with the counter (3).
  const size_t p = [&] {
    size_t pos = 0;
    for (int i = 0; i < 9; ++i) pos = s.find(',', pos) + 1;
    return pos;
  }();
  EXPECT_EQ(s.substr(p, 2), "3,");
  EXPECT_FALSE(sha256->restore(s.substr(0, p) + "4" + s.substr(p + 1)));
  // An XXH3 state whose position lies outside its buffer is refused.
  auto xxh = hash_running_new(hash_kind::xxh3);
  s = xxh->save();
  std::string big = s;
  // bufferedSize follows acc (64), customSecret (192) and buffer (256).
  big.replace(2 * (64 + 192 + 256), 8, "ffff0000");
  EXPECT_FALSE(xxh->restore(big));
  EXPECT_TRUE(xxh->restore(s));
}

}  // namespace
