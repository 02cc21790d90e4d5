// Attribute encoding: build a message, read it back; then corrupt one thing
// at a time and check that the parser refuses it and names the field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libqvsd/blob_buf.h"
#include "libqvsd/blobmsg.h"

namespace {

// Builds messages with blob_buf and reads them back through the policy-driven parsers, first
// intact and then damaged. The bytes from answer() feed the round trip, the corruption table and
// the truncation loop; the corruption cases find an attribute with find_attr, and several rewrite
// its length with set_len. The order of this policy is the order of the result slots: tb[i]
// receives the attribute matching kAnswer[i], so the tests index by position and tb[2] is "fd".
// Moving an entry therefore means changing those indexes. The errno and errno_str pair comes first
// because a test may pass a count of 2 to ask for the status alone.
const blobmsg_policy kAnswer[] = {
    {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"fd", BLOB_ATTR_INT64},
    {"data", BLOB_ATTR_BINARY}, {"small", BLOB_ATTR_INT16},      {"tiny", BLOB_ATTR_INT8},
};
constexpr int kN = sizeof kAnswer / sizeof kAnswer[0];

// "tiny" has to stay the last attribute: one corruption gives it a length of 64 and expects that
// to run past the body. The negative values check that the sign survives encoding, and the 3-byte
// binary needs padding to reach a multiple of 4.
std::vector<uint8_t> answer(int32_t eno) {
  blob_buf b;
  b.add_i32("errno", eno);
  b.add_string("errno_str", eno ? "no such file" : "");
  b.add_i64("fd", -5);
  b.add_binary("data", "abc", 3);
  b.add_i16("small", -2);
  b.add_i8("tiny", 7);
  return std::vector<uint8_t>(b.data(), b.data() + b.len());
}

// Offset of the header of the first attribute named `name` (root level).
size_t find_attr(const std::vector<uint8_t>& m, const std::string& name) {
  // The first 4 bytes are the root table's own header; its attributes follow directly.
  size_t off = 4;
  while (off < m.size()) {
    uint32_t h = blob_get_be32(&m[off]);
    // The name block starts with a two-byte big-endian length, which does not count the
    // terminating NUL.
    size_t nlen = (size_t{m[off + 4]} << 8) | m[off + 5];
    if (std::string(reinterpret_cast<const char*>(&m[off + 6]), nlen) == name) return off;
    // The stored length excludes the trailing padding, so the step rounds it up. For an empty
    // "errno_str" it is 4 + 12 + 1 = 17, and the next header is 20 bytes on.
    off += blob_pad4(h & BLOB_ATTR_LEN_MASK);
  }
  ADD_FAILURE() << "no attribute " << name;
  return 0;
}

// Replaces only the length bits and keeps the type and the named flag, so a test damages one
// property at a time. Neither the data nor the enclosing root length is adjusted.
void set_len(std::vector<uint8_t>& m, size_t off, uint32_t len) {
  uint32_t h = blob_get_be32(&m[off]);
  blob_put_be32(&m[off], (h & ~BLOB_ATTR_LEN_MASK) | len);
}

TEST(BlobmsgTest, RoundTrip) {
  std::vector<uint8_t> m = answer(0);
  ASSERT_EQ(m.size() % 4, 0u);
  // The root length counts its own header, so it equals the size of the whole message.
  EXPECT_EQ(blob_get_be32(m.data()) & BLOB_ATTR_LEN_MASK, m.size());
  const blob_attr* tb[kN];
  errp why;
  ASSERT_EQ(cli_blobmsg_parse(kAnswer, kN, tb, m.data(), static_cast<int>(m.size()), &why), 0) << why.msg;
  EXPECT_EQ(blobmsg_get_i32(tb[0]), 0);
  EXPECT_STREQ(blobmsg_get_string(tb[1]), "");
  EXPECT_EQ(blobmsg_get_i64(tb[2]), -5);
  ASSERT_EQ(blobmsg_data_len(tb[3]), 3u);
  EXPECT_EQ(std::memcmp(blobmsg_data(tb[3]), "abc", 3), 0);
  EXPECT_EQ(blobmsg_get_i16(tb[4]), -2);
  EXPECT_EQ(blobmsg_get_i8(tb[5]), 7);
  EXPECT_EQ(blobmsg_name(tb[2]), "fd");
}

TEST(BlobmsgTest, ByteLayoutOfOneNamedInt) {
  blob_buf b;
  b.add_i32("errno", 2);
  // root header, then: header (named, type 6, len 4+8+4=16), name block
  // 00 05 'errno' 00 (8 bytes), value 00 00 00 02.
  const uint8_t want[] = {0x02, 0, 0, 20,  0x86, 0, 0, 16,  0, 5, 'e', 'r',
                          'r',  'n', 'o', 0, 0,    0, 0, 2};
  ASSERT_EQ(b.len(), static_cast<int>(sizeof want));
  EXPECT_EQ(std::memcmp(b.data(), want, sizeof want), 0);
}

// With a nonzero errno the parser accepts a message that holds just the status pair, although the
// policy lists four more attributes.
TEST(BlobmsgTest, ServerErrorNeedsNoResults) {
  blob_buf b;
  b.add_i32("errno", 2);
  b.add_string("errno_str", "gone");
  const blob_attr* tb[kN];
  ASSERT_EQ(cli_blobmsg_parse(kAnswer, kN, tb, b.data(), b.len()), 0);
  EXPECT_EQ(blobmsg_get_i32(tb[0]), 2);
  EXPECT_STREQ(blobmsg_get_string(tb[1]), "gone");
}

TEST(BlobmsgTest, MissingAttributes) {
  const blob_attr* tb[kN];
  errp why;
  blob_buf empty;
  EXPECT_EQ(cli_blobmsg_parse(kAnswer, kN, tb, empty.data(), empty.len(), &why), -1);
  // An empty builder still yields a root table, so the complaint is about the first policy entry
  // and not about the framing.
  EXPECT_NE(why.msg.find("'errno' missing"), std::string::npos) << why.msg;
  blob_buf b;
  b.add_i32("errno", 0);
  b.add_string("errno_str", "");
  EXPECT_EQ(cli_blobmsg_parse(kAnswer, kN, tb, b.data(), b.len(), &why), -1);
  // errno is 0 here, which makes the results mandatory, and the first absent one in policy order
  // is named.
  EXPECT_NE(why.msg.find("'fd' missing"), std::string::npos) << why.msg;
}

TEST(BlobmsgTest, FirstMatchWinsAndWrongTypeIsIgnored) {
  blob_buf b;
  b.add_i32("errno", 0);
  b.add_string("errno_str", "");
  b.add_i32("fd", 9);  // wrong type: not a candidate for "fd" (int64)
  b.add_i64("fd", 1);
  b.add_i64("fd", 2);
  b.add_binary("data", "", 0);
  b.add_i16("small", 0);
  b.add_i8("tiny", 0);
  const blob_attr* tb[kN];
  ASSERT_EQ(cli_blobmsg_parse(kAnswer, kN, tb, b.data(), b.len()), 0);
  // A 9 here would mean the type was not compared, and a 2 that a later duplicate had overwritten
  // the first match.
  EXPECT_EQ(blobmsg_get_i64(tb[2]), 1);
}

TEST(BlobmsgTest, NestedTablesAndBinaryInPlace) {
  blob_buf b;
  b.add_i32("errno", 0);
  size_t t = b.table_open("t");
  b.add_string("inner", "x");
  b.table_close(t);
  // Reserves 100 bytes inside the message for the caller to fill. binary_end then sets the length
  // really used, so the attribute ends up with 5 bytes and the root length must match the
  // shortened buffer.
  uint8_t* p = b.binary_begin("data", 100);
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "hello", 5);
  b.binary_end(5);
  const blobmsg_policy pol[] = {{"t", BLOB_ATTR_TABLE}, {"data", BLOB_ATTR_BINARY}};
  const blob_attr* tb[2];
  errp why;
  // The message has no errno_str, so it goes through the parser that demands no status. That one
  // may leave slots null, hence the two checks below.
  ASSERT_EQ(blobmsg_parse_any(pol, 2, tb, b.data(), b.len(), &why), 0) << why.msg;
  ASSERT_NE(tb[0], nullptr);
  ASSERT_NE(tb[1], nullptr);
  EXPECT_EQ(blobmsg_data_len(tb[1]), 5u);
  EXPECT_EQ(blob_get_be32(b.data()) & BLOB_ATTR_LEN_MASK, static_cast<uint32_t>(b.len()));
  EXPECT_EQ(blobmsg_check(b.data(), b.len(), &why), 0) << why.msg;
}

TEST(BlobmsgTest, OversizedAttributeIsRefusedByTheBuilder) {
  blob_buf b;
  // The payload alone already has the largest length the field can hold, so adding the header and
  // name cannot fit. The builder must return -1 rather than store a cut-off length.
  std::vector<uint8_t> big(BLOB_ATTR_LEN_MASK, 0);
  EXPECT_EQ(b.add_binary("data", big.data(), big.size()), -1);
}

// One corruption per case: the parser must refuse and name the problem.
struct corruption {
  const char* what;
  // Edits a fresh copy of the intact message; the lambdas capture nothing, which lets them convert
  // to this plain function pointer.
  void (*apply)(std::vector<uint8_t>& m);
  // Part of the error text the parser must produce, so a refusal for another reason fails the
  // case.
  const char* message;
};

const corruption kCorruptions[] = {
    {"body shorter than 4 bytes", [](std::vector<uint8_t>& m) { m.resize(3); }, "shorter than 4 bytes"},
    {"root not a table", [](std::vector<uint8_t>& m) { m[0] = 0x03; }, "expected a table"},
    {"root length past the body", [](std::vector<uint8_t>& m) { set_len(m, 0, m.size() + 4); }, "runs past the body"},
    {"attribute length past the body",
     [](std::vector<uint8_t>& m) { set_len(m, find_attr(m, "tiny"), 64); }, "runs past the body"},
    {"attribute length below its header",
     [](std::vector<uint8_t>& m) { set_len(m, find_attr(m, "fd"), 2); }, "below the header size"},
    {"attribute length of zero", [](std::vector<uint8_t>& m) { set_len(m, find_attr(m, "fd"), 0); },
     "below the header size"},
    {"unterminated name",
     [](std::vector<uint8_t>& m) { m[find_attr(m, "errno") + 6 + 5] = 'x'; }, "not terminated"},
    {"name length past the attribute",
     [](std::vector<uint8_t>& m) {
       // The name length of "tiny" is 00 04; setting the high byte to 0x40 gives 0x4004, which is
       // 16388.
       size_t off = find_attr(m, "tiny");
       m[off + 4] = 0x40;
     },
     "name length 16388 runs past"},
    {"unterminated string",
     [](std::vector<uint8_t>& m) {
       size_t off = find_attr(m, "errno_str");
       size_t len = blob_get_be32(&m[off]) & BLOB_ATTR_LEN_MASK;
       // The last counted byte is the terminator. For the empty string it is the whole value,
       // hence the 1 byte in the message.
       m[off + len - 1] = 'x';
     },
     "'errno_str': string of 1 bytes is not terminated"},
    {"integer of the wrong size",
     [](std::vector<uint8_t>& m) {
       size_t off = find_attr(m, "fd");  // int64: 4 + 4 + 8; claim 4 bytes less
       // The name block takes 2 + 2 + 1 bytes padded to 8, so the value starts at 12 and a length
       // of 16 leaves 16 - 12 = 4 bytes for it.
       set_len(m, off, 16);
     },
     "'fd': integer of 4 bytes, expected 8"},
};

TEST(BlobmsgTest, CorruptedBodiesAreRefused) {
  for (const corruption& c : kCorruptions) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> m = answer(0);
    c.apply(m);
    const blob_attr* tb[kN];
    errp why;
    EXPECT_EQ(cli_blobmsg_parse(kAnswer, kN, tb, m.data(), static_cast<int>(m.size()), &why), -1);
    EXPECT_NE(why.msg.find(c.message), std::string::npos) << why.msg;
    // No policy is passed here, so each defect has to be detectable from the message alone,
    // including string termination and integer size.
    EXPECT_EQ(blobmsg_check(m.data(), static_cast<int>(m.size())), -1);
  }
}

TEST(BlobmsgTest, NestingDeeperThanTheLimitIsRefused) {
  // Tries both sides of the limit: one table fewer than BLOB_MAX_DEPTH inside the root is
  // accepted, exactly that many is not.
  for (int depth : {BLOB_MAX_DEPTH - 1, BLOB_MAX_DEPTH}) {
    SCOPED_TRACE(depth);
    blob_buf b;
    b.add_i32("errno", 0);
    b.add_string("errno_str", "");
    std::vector<size_t> open;
    for (int i = 0; i < depth; ++i) open.push_back(b.table_open("t"));
    // Closes the innermost table first, so that each one is complete before the table around it
    // gets its length.
    for (auto it = open.rbegin(); it != open.rend(); ++it) b.table_close(*it);
    const blob_attr* tb[2];
    errp why;
    // A count of 2 limits the policy to the status pair, as errno 0 would otherwise require the
    // results. The "t" tables are in no policy, yet their depth is still checked.
    int r = cli_blobmsg_parse(kAnswer, 2, tb, b.data(), b.len(), &why);
    if (depth < BLOB_MAX_DEPTH) {
      EXPECT_EQ(r, 0) << why.msg;
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_NE(why.msg.find("nesting depth"), std::string::npos) << why.msg;
    }
  }
}

TEST(BlobmsgTest, EveryTruncationIsRefusedOrComplete) {
  std::vector<uint8_t> m = answer(0);
  // Stops one byte short of the full size. The root header keeps announcing the whole length, so
  // each shorter prefix must be refused.
  for (size_t cut = 0; cut < m.size(); ++cut) {
    SCOPED_TRACE(cut);
    const blob_attr* tb[kN];
    EXPECT_EQ(cli_blobmsg_parse(kAnswer, kN, tb, m.data(), static_cast<int>(cut)), -1);
  }
}

}  // namespace
