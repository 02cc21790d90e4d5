// Base64 in both alphabets, and URL-argument escaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/string/str_base64.h"
#include "libpal/string/str_url_args.h"
#include "common/log_capture.h"

using namespace std::string_literals;

namespace {

// Checks Base64 and URL-argument escaping by known vectors, round trips and buffer limits. The
// encode and decode helpers wrap the buffer calls and turn a negative result into "<fail>", so
// tests can compare plain strings. Strings are built from the returned length, which keeps NUL
// bytes in decoded data. The limit tests call the library directly with sizes chosen to fall just
// short or just fit.
std::string encode(const std::string& in, bool url) {
  std::vector<char> out(PL_BASE64_ENCODE_LEN(in.size()));
  int n = url ? str_base64_encode_url(in.data(), in.size(), out.data(), out.size())
              : str_base64_encode(in.data(), in.size(), out.data(), out.size());
  EXPECT_EQ(n, static_cast<int>(strlen(out.data())));
  return n < 0 ? "<fail>" : std::string(out.data(), static_cast<size_t>(n));
}

// Four characters give at most three bytes, so a buffer of the input length plus one is large
// enough for any text.
std::string decode(const std::string& in) {
  std::vector<char> out(in.size() + 1);
  int n = str_base64_decode(in.c_str(), out.data(), out.size());
  return n < 0 ? "<fail>" : std::string(out.data(), static_cast<size_t>(n));
}

}  // namespace

// The URL alphabet swaps '+', '/' and '=' for '-', '_' and ','. The bytes fb ff bf split into the
// six-bit values 62, 63, 62, 63, which exercise both swapped digits.
TEST(StrBase64, KnownVectors) {
  struct row {
    std::string in, std, url;
  } rows[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg,,"},
      {"ab", "YWI=", "YWI,"},
      {"abc", "YWJj", "YWJj"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\0\0\0\0"s, "AAAAAA==", "AAAAAA,,"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.std);
    EXPECT_EQ(encode(r.in, false), r.std);
    EXPECT_EQ(encode(r.in, true), r.url);
    EXPECT_EQ(decode(r.std), r.in);
    EXPECT_EQ(decode(r.url), r.in);
  }
}

// Since 37 is odd, the first 256 steps produce every byte value once. Lengths grow by 7, which is
// 1 modulo 3, so they cycle through no padding, two padding characters and one.
TEST(StrBase64, RoundTripsEveryLengthAndByte) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  data += "\t\\\n\0\r"s;
  for (size_t len = 0; len <= data.size(); len += 7) {
    std::string part = data.substr(0, len);
    SCOPED_TRACE(len);
    EXPECT_EQ(decode(encode(part, false)), part);
    EXPECT_EQ(decode(encode(part, true)), part);
  }
}

TEST(StrBase64, DecodeAcceptsMixedAlphabetsAndStopsAtPadding) {
  EXPECT_EQ(decode("+_-/"), decode("+/+/"));
  EXPECT_EQ(decode("YWI=junk!"), "ab");
  EXPECT_EQ(decode("YWI,YWJj"), "ab");
  EXPECT_EQ(decode("YWI"), "ab");  // unpadded tail
}

// Whitespace is not skipped, not even a final newline. The last two calls decode to six bytes:
// five are too few, six are enough, so unlike encoding no room for a NUL is required and callers
// must rely on the returned length.
TEST(StrBase64, DecodeRejectsForeignCharactersAndShortOutput) {
  log_capture cap;
  char out[16];
  EXPECT_EQ(str_base64_decode("YW I=", out, sizeof out), -1);
  EXPECT_TRUE(cap.has("invalid chr=0x20 [ ]"));
  EXPECT_EQ(str_base64_decode("YWJj\n", out, sizeof out), -1);
  EXPECT_EQ(str_base64_decode("YWJjYWJj", out, 5), -1);
  EXPECT_EQ(str_base64_decode("YWJjYWJj", out, 6), 6);
}

// Long inputs take the whole-group path; a bad character deep inside, or an
// output buffer that runs out mid-way, must still be caught there.
TEST(StrBase64, LongInputsAndLateErrors) {
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>((i * 131 + i / 7) & 0xff);
  std::string text = encode(bytes, false);
  EXPECT_EQ(decode(text), bytes);
  std::string bad = text;
  // Index 50001 is the second character of a group, 12500 groups into the text.
  bad[50001] = '*';
  EXPECT_EQ(decode(bad), "<fail>");
  std::vector<char> small(3000);
  EXPECT_EQ(str_base64_decode(text.c_str(), small.data(), small.size()), -1);
}

// Three bytes encode to four characters plus the NUL, so 5 is the smallest size that works. The
// log check matches the text of the asserted expression, so rewording that expression breaks this
// test.
TEST(StrBase64, EncodeNeedsRoomForNul) {
  log_capture cap;
  char out[5];
  EXPECT_EQ(str_base64_encode("abc", 3, out, 4), -1);
  EXPECT_TRUE(
      cap.has("expr[ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))]: chk_assert failed\n"));
  EXPECT_EQ(str_base64_encode("abc", 3, out, 5), 4);
  EXPECT_STREQ(out, "YWJj");
  EXPECT_EQ(str_base64_encode(nullptr, 3, out, 5), -1);
  // 0x3FFFFFFF equals UINT32_MAX / 4, the smallest length the first part of the check refuses.
  EXPECT_EQ(str_base64_encode("abc", 0x3FFFFFFF, out, 5), -1);
}

TEST(StrUrlArgs, EscapesReservedAndControlBytes) {
  struct row {
    const char* in;
    const char* out;
  } rows[] = {
      {"plain-text_1.~/:@", "plain-text_1.~/:@"},
      {"a b#c%d&e+f;g=h?i", "a%20b%23c%25d%26e%2Bf%3Bg%3Dh%3Fi"},
      {"\x01\x1f\x7f\x80\xff", "%01%1F%7F%80%FF"},
      {"", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    char buf[128];
    ASSERT_EQ(str_escape_url_args(r.in, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, r.out);
    char back[128];
    ASSERT_EQ(str_unescape_url_args(buf, back, sizeof back), 0);
    EXPECT_STREQ(back, r.in);
  }
}

// Malformed escapes do not make the call fail. In "%zz" only the percent sign is dropped, in
// "%4g!" the g goes as well, and in "%%41" the second percent sign still starts a full escape. A
// '+' stays a plus and does not become a space.
TEST(StrUrlArgs, UnescapeOddPercentForms) {
  struct row {
    const char* in;
    const char* out;
  } rows[] = {
      {"%41%4a%4A", "AJJ"}, {"a+b", "a+b"},   {"%zz", "zz"}, {"%4g!", "!"},
      {"end%", "end"},      {"end%4", "end"}, {"%%41", "A"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    char buf[32];
    ASSERT_EQ(str_unescape_url_args(r.in, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, r.out);
  }
}

TEST(StrUrlArgs, BufferLimits) {
  log_capture cap;
  char buf[16];
  EXPECT_EQ(str_escape_url_args("a b c", buf, 10), 0);  // 9 characters and the NUL
  EXPECT_EQ(str_escape_url_args("a b c", buf, 9), -1);
  EXPECT_TRUE(cap.has("expr[rlen<=bsize]: chk_assert failed\n"));
  // Eight characters and the NUL need nine bytes, one more than the size passed; seven fit
  // exactly.
  EXPECT_EQ(str_unescape_url_args("12345678", buf, 8), -1);
  EXPECT_TRUE(cap.has("expr[len<=bsize]: chk_assert failed\n"));
  EXPECT_EQ(str_unescape_url_args("1234567", buf, 8), 0);
  EXPECT_STREQ(buf, "1234567");
}
