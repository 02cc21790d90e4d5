// Tab escaping, C-style unescaping and multi-part name escaping.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libpal/string/str_escape.h"
#include "common/log_capture.h"

using namespace std::string_literals;

TEST(StrEscape, EscapesEachSpecialByte) {
  struct row {
    std::string in, out;
  } rows[] = {
      {"plain", "plain"},
      {"a\tb", "a\\tb"},
      {"a\\b", "a\\\\b"},
      {"x\ny\rz", "x\\ny\\rz"},
      {"\b\f", "\\b\\f"},
      {"nul\0x"s, "nul\\0x"},
      {"\x01\x7f\xff", "\x01\x7f\xff"},  // other control and high bytes stay
      {"", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.out);
    EXPECT_EQ(str_escape_tab(r.in), r.out);
    EXPECT_EQ(str_escape_tab_len(r.in), r.out.size());
    std::string appended = "head\t";
    str_escape_tab_append(r.in, &appended);
    EXPECT_EQ(appended, "head\t" + r.out);
    char buf[64];
    ASSERT_EQ(str_escape_tab_buf(r.in, buf, sizeof buf), static_cast<int>(r.out.size()));
    EXPECT_EQ(std::string(buf), r.out);
  }
}

TEST(StrEscape, NulBeforeOctalDigitStaysApart) {
  // "\0" followed by '1' must not be read back as the octal escape "\01".
  std::string name = "a\0"s + "12\0"s + "8"s;
  std::string esc = str_escape_tab(name);
  EXPECT_EQ(esc, "a\\00012\\08");
  EXPECT_EQ(str_escape_tab_len(name), esc.size());
  EXPECT_EQ(str_unescape(esc), name);
}

TEST(StrEscape, RoundTripsAwkwardNames) {
  const std::string names[] = {
      "tab\there", "back\\slash", "line\nfeed\r\n", "\\t literally", "\0lead"s, "trail\\", "mix\t\\\n\0\0\\0"s,
      "\\\\\\",   "\x1b[0m",     "\x80\xfe",
  };
  for (const std::string& n : names) {
    SCOPED_TRACE(str_escape_tab(n));
    std::string esc = str_escape_tab(n);
    EXPECT_EQ(esc.find('\t'), std::string::npos);
    EXPECT_EQ(esc.find('\n'), std::string::npos);
    EXPECT_EQ(esc.find('\r'), std::string::npos);
    EXPECT_EQ(esc.find('\0'), std::string::npos);
    EXPECT_EQ(str_unescape(esc), n);

    char buf[128];
    size_t len = 0;
    ASSERT_EQ(str_unescape_cstr_buf(esc.c_str(), buf, sizeof buf, &len), 0);
    EXPECT_EQ(len, n.size() + 1);
    EXPECT_EQ(std::string(buf, len - 1), n);

    std::string inplace = esc;
    size_t n2 = str_unescape_inplace(inplace.data());
    EXPECT_EQ(inplace.substr(0, n2), n);
  }
}

// Long plain runs are scanned a word at a time: every byte value at every
// position around the word boundaries must still be found.
TEST(StrEscape, EveryByteIsFoundAtEveryPosition) {
  auto reference = [](const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      const char c = in[i];
      const char* e = c == '\\' ? "\\\\" : c == '\0' ? "\\0" : c == '\b' ? "\\b" : c == '\t' ? "\\t"
                    : c == '\n'  ? "\\n"  : c == '\f' ? "\\f" : c == '\r' ? "\\r" : nullptr;
      out += e != nullptr ? std::string(e) : std::string(1, c);
    }
    return out;
  };
  for (int byte = 0; byte < 256; ++byte) {
    for (size_t at = 0; at < 19; ++at) {
      std::string in(19, 'Q');
      in[at] = static_cast<char>(byte);
      SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << at);
      const std::string esc = str_escape_tab(in);
      ASSERT_EQ(esc, reference(in));
      ASSERT_EQ(str_escape_tab_len(in), esc.size());
      std::string back = esc;
      back.resize(str_unescape_inplace(back.data()));
      ASSERT_EQ(back, in);
    }
  }
}

TEST(StrEscape, BufferCutStopsBeforePieceThatDoesNotFit) {
  char buf[5];
  // "ab" fits, the two-character "\t" would need positions 2..3 and leaves
  // room for the NUL; the next 'c' no longer fits.
  EXPECT_EQ(str_escape_tab_buf("ab\tc", buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ab\\t");
  // A two-character piece is never split.
  EXPECT_EQ(str_escape_tab_buf("abc\t", buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  // A run of plain bytes is cut where the buffer ends.
  EXPECT_EQ(str_escape_tab_buf("abcdefg", buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(str_escape_tab_buf("\n\nxyz", buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "\\n\\n");
  EXPECT_EQ(str_escape_tab_buf("x", buf, 0), -1);
  EXPECT_EQ(str_escape_tab_buf("x", nullptr, 4), -1);
}

TEST(StrUnescape, ReadsCStyleSequences) {
  struct row {
    const char* in;
    std::string out;
  } rows[] = {
      {"\\a\\b\\e\\f\\n\\r\\t\\v", "\a\b\x1b\f\n\r\t\v"},
      {"\\\"\\'\\?\\\\", "\"'?\\"},
      {"\\101\\7\\0", "A\a\0"s},
      {"\\1012", "A2"},  // at most three octal digits
      {"\\x41\\x4a\\X", "AJX"},
      {"\\x141", "A"},  // any number of hex digits, kept modulo 256
      {"\\u00e9\\U41", "\xe9" "A"},
      {"\\x", "\0"s},
      {"end\\", "end\\"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(str_unescape(r.in), r.out);
  }
}

// Text off the wire need not end in a NUL: a sequence at the end of the
// view ends there, whatever bytes follow it in memory.
TEST(StrUnescape, ViewEndsTheLastSequence) {
  const std::string backing = "a\\x4142|b\\1234|c\\";
  struct row {
    size_t from, len;
    std::string out;
  } rows[] = {
      {0, 4, "a\x04"s},  // "a\x4" of "a\x4142"
      {0, 3, "a\0"s},    // "a\x": no digit inside the view
      {8, 4, "b\n"s},    // "b\12" of "b\1234"
      {15, 2, "c\\"},    // a backslash ending the view stays
  };
  for (const row& r : rows) {
    std::string_view view(backing.data() + r.from, r.len);
    SCOPED_TRACE(std::string(view));
    std::string out(view.size(), '?');
    out.resize(str_unescape_to(view, out.data()));
    EXPECT_EQ(out, r.out);
    EXPECT_EQ(str_unescape(view), r.out);
  }
}

TEST(StrUnescape, UnknownSequenceIsLoggedAndKept) {
  log_capture cap;
  EXPECT_EQ(str_unescape("a\\qb"), "aqb");
  EXPECT_TRUE(cap.has("unknown escape sequence: '\\q'\n"));
  EXPECT_EQ(str_unescape("\\\x01"), "\x01");
  EXPECT_TRUE(cap.has("unknown escape sequence: '\\x1'"));
}

// Comparing escaped texts as they unescape orders them exactly as comparing
// their unescaped strings: escapes against the bytes they stand for, NULs
// and high bytes from escapes, prefixes, a backslash ending the text.
TEST(StrUnescape, ComparesAsTheUnescapedStrings) {
  const std::vector<std::string> texts{
      "",           "a",          "ab",        "a\\0",     "a\\0\\0",   "a\\000b",  "a\\tb",
      "a\tb",      "a\\x09b",  "\\xff",   "\\377x",   "~",           "a\\",     "a\\\\",
      "file\\0\\0", "file_1\\0\\0", "file\\0S\\0user.x\\0\\0", "\\x80", "z\\n",
  };
  const auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      SCOPED_TRACE("[" + a + "] [" + b + "]");
      const int want = sign(str_unescape(a).compare(str_unescape(b)));
      EXPECT_EQ(sign(str_unescaped_compare(a.c_str(), b.c_str())), want);
      EXPECT_EQ(sign(str_unescaped_compare(a.c_str(), std::string_view(str_unescape(b)))), want);
    }
  }
}

// Prefix keys order like the unescaped texts wherever they differ, and are
// equal only when the first 16 unescaped bytes are.
TEST(StrUnescape, PrefixKeysOrderLikeTheTexts) {
  const char* texts[] = {"",       "a",     "a\\0",    "a\\0\\0", "ab",     "a\\tb",   "file_0000001.dat",
                         "file_0000001.dat\\0\\0", "file_0000002.dat", "file_00000010.da", "\\xff",  "\\x80x",
                         "z\\\\",  "zz"};
  for (const char* a : texts) {
    for (const char* b : texts) {
      SCOPED_TRACE(std::string(a) + " | " + b);
      const str_prefix_key ka = str_unescaped_prefix_key(a);
      const str_prefix_key kb = str_unescaped_prefix_key(b);
      const std::string ua = str_unescape(a);
      const std::string ub = str_unescape(b);
      if (!(ka == kb)) {
        EXPECT_EQ(ka < kb, ua < ub);
      }
      EXPECT_EQ(ka == kb, ua.substr(0, 16).append(16 - std::min<size_t>(16, ua.size()), '\0') ==
                              ub.substr(0, 16).append(16 - std::min<size_t>(16, ub.size()), '\0'));
    }
  }
}

TEST(StrUnescape, TooSmallBufferGivesEmptyResult) {
  log_capture cap;
  char buf[4] = "zzz";
  size_t len = 99;
  EXPECT_EQ(str_unescape_cstr_buf("abcd", buf, sizeof buf, &len), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(len, 99u);
  EXPECT_TRUE(cap.has("blen=4 error: too small"));
  // Exactly fitting: three bytes and the NUL.
  EXPECT_EQ(str_unescape_cstr_buf("a\\tb", buf, sizeof buf, &len), 0);
  EXPECT_STREQ(buf, "a\tb");
  EXPECT_EQ(len, 4u);
}

TEST(StrEscapeZz, EscapesMultiPartNames) {
  struct row {
    std::string in;
    size_t len;
    std::string out;
    std::string back;  // what unescaping the output gives
  } rows[] = {
      {"file\0stream\0\0"s, 13, "file\\0stream\\0\\0", "file\0stream\0\0"s},
      {"a\0\0trailing junk"s, 17, "a\\0\\0", "a\0\0"s},
      {"a\0" "7\0\0"s, 5, "a\\0007\\0\\0", "a\0" "7\0\0"s},
      {"t\tb\0\0"s, 5, "t\\tb\\0\\0", "t\tb\0\0"s},
      {""s, 0, "\\0\\0", "\0\0"s},
      {"\0\0"s, 2, "\\0\\0", "\0\0"s},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.out);
    char buf[64];
    EXPECT_EQ(str_escape_tab_zz_buf(r.in.data(), r.len, buf, sizeof buf), static_cast<int>(r.out.size()));
    EXPECT_EQ(std::string(buf), r.out);
    EXPECT_EQ(str_unescape(buf), r.back);
  }
}

TEST(StrEscapeZz, MissingEndIsAnError) {
  log_capture cap;
  std::string name = "part\0rest"s;
  char buf[64];
  // The double NUL lies beyond len (the string's own terminator is at 9).
  EXPECT_EQ(str_escape_tab_zz_buf(name.data(), name.size(), buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "\\0\\0");
  EXPECT_TRUE(cap.has("[part] error: not zz end"));
}
