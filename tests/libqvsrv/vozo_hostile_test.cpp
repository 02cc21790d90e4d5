// Hostile and greedy clients: malformed frames close only their own
// session, half a frame is dropped after the read time-out, and one client
// more than max_clients (a client: one user from one address, however many
// sessions it opens) is told the server is full; everyone else keeps being
// served.
#include <gtest/gtest.h>

#include <chrono>

#include "common/temp_dir.h"
#include "e2e/vozo_util.h"

namespace {

using e2e::Answer;
using e2e::Client;
using e2e::Vozo;

// Builds request frames by hand, many with wrong lengths or types, and sends them to a daemon with
// a short read time-out and three client places. Header words and name parts are joined into
// attributes, wrapped in a root table and sent raw, past the checks of a normal client call. A
// test then watches whether the connection closes. Where others could suffer, a second client that
// logged in beforehand asks for the root's stat to show that it is still served.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A header word: named flag, type, length.
std::string head(bool named, uint32_t type, uint32_t len) {
  // The flag is bit 31, the type starts at bit 24 and the length takes the 24 bits below. For
  // example, head(true, 4, 200) gives 0x840000C8. The length is not masked, so a value above
  // 0xFFFFFF would spill into the type.
  return be32((named ? 0x80000000u : 0) | (type << 24) | len);
}

// A named attribute's name part: length, name, zero, padding.
std::string name_part(const std::string& n) {
  // The length is two bytes, high byte first, and leaves out the closing zero. "path" takes 2 + 4
  // + 1 = 7 bytes and is padded to 8, while "s" takes exactly 4 and gets no padding.
  std::string s = {static_cast<char>(n.size() >> 8), static_cast<char>(n.size())};
  s += n;
  s += '\0';
  while (s.size() % 4) s += '\0';
  return s;
}

std::string probe_frame() {
  blob_buf b;
  b.add_string("user", ":");
  b.add_string("passwd", "");
  return e2e::raw_frame(1, std::string(reinterpret_cast<const char*>(b.data()), b.len()));
}

// A frame whose root table holds the one attribute `inner` (already padded).
std::string root_with(const std::string& inner) {
  // A length counts its own 4-byte header, hence the 4 added here. A true length below 4 cannot
  // exist, which two of the malformed cases use.
  return e2e::raw_frame(6, head(false, 2, static_cast<uint32_t>(4 + inner.size())) + inner);
}

// Tables nested `depth` deep, the innermost holding a string.
std::string nested(int depth) {
  std::string inner = name_part("s");
  inner = head(true, 4, static_cast<uint32_t>(4 + inner.size() + 2)) + inner + std::string("x\0", 2) + "\0\0";
  // Works from the inside out, because the header of a table needs the size of everything within
  // it. A depth of 3 gives three named tables inside the root table.
  for (int i = 0; i < depth; ++i) {
    std::string n = name_part("t");
    inner = head(true, 2, static_cast<uint32_t>(4 + n.size() + inner.size())) + n + inner;
  }
  return root_with(inner);
}

class VozoHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The one-second time-out keeps the half-frame test short, and three places are few enough to
    // fill in a loop. The login test that reads the daemon's err after stop() passes true here as
    // well.
    v = std::make_unique<Vozo>(std::vector<std::string>{"root=" + root.path(), "anonymous=1", "read_timeout_s=1",
                                                        "max_clients=3", "level=dbg"},
                               true);
    ASSERT_GT(v->port(), 0);
  }
  Answer stat_root(Client& c) {
    return c.call(6, [](blob_buf& b) { b.add_string("path", "/"); }, {{"type", BLOB_ATTR_INT32}});
  }
  temp_dir root;
  std::unique_ptr<Vozo> v;
};

TEST_F(VozoHostile, MalformedFramesCloseOnlyTheirSession) {
  Client good(v->port());
  ASSERT_EQ(good.login1(":", "").status, VOZO_OK);
  const std::string s = name_part("path");
  // In "unterminated name" the length 12 covers 8 bytes after the header: two for the name length,
  // "path", and "xx" where the zero should stand. In "name length past the attribute" the octal
  // \50 claims 40 bytes of name in those same 8.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"bad first magic byte", "XV\1\6" + head(false, 2, 4)},
      {"bad second magic byte", "QX\1\6" + head(false, 2, 4)},
      {"body shorter than 4 bytes", e2e::raw_frame(6, head(false, 2, 3))},
      {"root length 0", e2e::raw_frame(6, head(false, 2, 0))},
      {"attribute length past the body", root_with(head(true, 4, 200) + s + "abc\0")},
      {"unterminated string", root_with(head(true, 4, static_cast<uint32_t>(4 + s.size() + 4)) + s + "abcd")},
      {"unterminated name", root_with(head(true, 4, 12) + std::string("\0\4pathxxx\0\0\0\0", 12))},
      {"name length past the attribute", root_with(head(true, 6, 12) + std::string("\0\50ab\0\0\0\0\0\0\0\1", 12))},
      {"int32 of the wrong size", root_with(head(true, 6, static_cast<uint32_t>(4 + s.size() + 2)) + s + "\0\1\0\0")},
      {"nesting too deep", nested(40)},
      {"body larger than any request", e2e::raw_frame(6, head(false, 2, 0xFFFFFF))},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case needs a new connection, since the one before was closed. It sends its frame
    // without a login, so the frame must be refused on its form alone.
    Client bad(v->port());
    bad.send_raw(k.bytes);
    EXPECT_TRUE(bad.closed_within(3000));
    // The well-behaved client is still served.
    EXPECT_EQ(stat_root(good).status, VOZO_OK);
  }
  e2e::Result& r = v->stop();
  // Exit status 0 after all cases shows that none of the frames brought the daemon down.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("session closed"), std::string::npos) << r.err;
}

TEST_F(VozoHostile, ModerateNestingIsServed) {
  Client c(v->port());
  ASSERT_EQ(c.login1(":", "").status, VOZO_OK);
  c.send_raw(nested(3));
  // Checks only that the connection stays open; the answer to this odd request is not looked at.
  EXPECT_FALSE(c.closed_within(500));
}

TEST_F(VozoHostile, AHeaderSentByteByByteIsRead) {
  Client c(v->port());
  const std::string frame = probe_frame();
  for (char b : frame) {
    c.send_raw(std::string(1, b));
    // The pause makes the frame trickle in, so the reader has to put the header together from
    // pieces.
    usleep(20 * 1000);
  }
  char head[4] = {};
  ASSERT_EQ(recv(c.fd(), head, 4, MSG_WAITALL), 4);
  EXPECT_EQ(head[0], 'Q');
}

TEST_F(VozoHostile, HalfAFrameIsDroppedAfterTheReadTimeout) {
  Client good(v->port());
  ASSERT_EQ(good.login1(":", "").status, VOZO_OK);
  // The cuts stop before and after the first four bytes of a frame, so the wait must end in both
  // stages of reading.
  for (size_t cut : {3, 10}) {
    SCOPED_TRACE(cut);
    Client slow(v->port());
    slow.send_raw(probe_frame().substr(0, cut));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.closed_within(5000));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Shows that the daemon waited for its one-second limit and did not close at once. The clock
    // starts after the send, so 100 ms of slack are allowed.
    EXPECT_GE(ms, 900);
    EXPECT_EQ(stat_root(good).status, VOZO_OK);
  }
}

TEST_F(VozoHostile, OneClientMoreThanMaxClientsIsToldTheServerIsFull) {
  // Three clients (addresses), the first with several sessions as a run has.
  const char* from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  std::vector<std::unique_ptr<Client>> held;
  for (const char* addr : from) {
    held.push_back(std::make_unique<Client>(v->port(), 5000, addr));
    ASSERT_EQ(held.back()->login1(":", "").status, VOZO_OK) << addr;
  }
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(v->port(), 5000, from[0]));
    ASSERT_EQ(held.back()->login1(":", "").status, VOZO_OK) << "a session of a client served already";
  }
  Client extra(v->port(), 5000, "127.0.0.4");
  Answer a = extra.login1(":", "");
  EXPECT_EQ(a.status, VOZO_SRV_ERR);
  EXPECT_EQ(a.eno, -80);
  EXPECT_NE(a.estr.find("server full"), std::string::npos) << a.estr;
  EXPECT_TRUE(extra.closed_within(2000));
  for (auto& c : held) EXPECT_EQ(stat_root(*c).status, VOZO_OK);
  // A place freed (the client's last session gone) is a place taken again.
  held.erase(held.begin() + 1);
  bool served = false;
  for (int i = 0; i < 20 && !served; ++i) {
    usleep(100 * 1000);
    Client next(v->port(), 5000, "127.0.0.4");
    served = next.login1(":", "").status == VOZO_OK;
  }
  EXPECT_TRUE(served);
}

TEST_F(VozoHostile, GoodbyeEndsTheSessionWithoutAnAnswer) {
  Client c(v->port());
  ASSERT_EQ(c.login1(":", "").status, VOZO_OK);
  // A length of 4 is the header alone, an empty root table.
  c.send_raw(e2e::raw_frame(2, head(false, 2, 4)));
  EXPECT_TRUE(c.closed_within(2000));
}

}  // namespace
