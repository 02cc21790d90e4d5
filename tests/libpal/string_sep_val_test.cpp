// The typed field scanner and writer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "libpal/tframe/sep_val.h"
#include "common/log_capture.h"

// Runs the scanner over writable lines and the writer into a std::string, then compares fields,
// counts and log messages. A call names its types in a list split by |, and the destinations or
// values follow as arguments in the same order; the result is the number of fields handled, or -1
// on failure. The plain scan cuts the line up in place, so its char pointers live only as long as
// the line, while the copy form leaves the line alone and fills std::string objects. The last
// tests feed the writer's output back to the scanner and try values that don't fit their type
// word.
TEST(SepValScan, SplitsAtTabsKeepingEmptyFields) {
  char line[] = "a\tb\t\t5";
  char *a = nullptr, *b = nullptr, *c = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(str_scanf_sep_val(line, "\t", 0, "str|str|str|u32", &a, &b, &c, &n), 4);
  EXPECT_STREQ(a, "a");
  EXPECT_STREQ(b, "b");
  EXPECT_STREQ(c, "");
  EXPECT_EQ(n, 5u);
  // In place: the fields point into the line.
  EXPECT_EQ(a, line);
}

TEST(SepValScan, EveryTypeWord) {
  char line[] = "18446744073709551615|ffffffffffffffff|4294967295|DEADbeef|-42|text|a\\tb\\\\c";
  uint64_t u64 = 0, x64 = 0;
  uint32_t u32 = 0, x32 = 0;
  int i = 0;
  const char* s = nullptr;
  const char* e = nullptr;
  // The unsigned fields hold the largest value of their width, so a parser that narrowed or went
  // through a signed type would show up here. The hex words accept both letter cases and need no
  // 0x prefix.
  EXPECT_EQ(str_scanf_sep_val(line, "|", 0, "u64|x64|u32|x32|int|str|estr", &u64, &x64, &u32, &x32, &i, &s, &e), 7);
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_EQ(x64, UINT64_MAX);
  EXPECT_EQ(u32, UINT32_MAX);
  EXPECT_EQ(x32, 0xDEADBEEFu);
  EXPECT_EQ(i, -42);
  EXPECT_STREQ(s, "text");
  EXPECT_STREQ(e, "a\tb\\c");  // unescaped in place
}

TEST(SepValScan, AnySeparatorCharacterSplits) {
  char line[] = "1,2;3";
  uint32_t a = 0, b = 0, c = 0;
  // The second argument is a set of characters, not one separator string: the comma and the
  // semicolon each end a field.
  EXPECT_EQ(str_scanf_sep_val(line, ",;", 0, "u32|u32|u32", &a, &b, &c), 3);
  EXPECT_EQ(a + b + c, 6u);
}

TEST(SepValScan, ShorterListDecidesTheCount) {
  {
    char line[] = "x\ty";
    std::string a, b, c;
    // Two fields meet four types, so the scan stops after y: c stays empty and the null fourth
    // destination is never looked at, though a null that is reached makes the call fail.
    EXPECT_EQ(str_scanf_sep_val(line, "\t", 0, "str|str|str|str", &a, &b, &c, nullptr), 2);
    EXPECT_EQ(a, "x");
    EXPECT_EQ(b, "y");
    EXPECT_EQ(c, "");
  }
  {
    char line[] = "1\t2\t3\t4";
    uint32_t a = 0, b = 0;
    // Here the types run out first, and the fields 3 and 4 are ignored without an error.
    EXPECT_EQ(str_scanf_sep_val(line, "\t", 0, "u32|u32", &a, &b), 2);
    EXPECT_EQ(b, 2u);
  }
}

TEST(SepValScan, WithSizes) {
  char line[] = "10\t20\tname";
  uint64_t big = 0;
  uint32_t small = 0;
  char* name = nullptr;
  // With 1 as the third argument, a size follows each destination. The numbers need their exact
  // size, while the char pointer is accepted with 0.
  EXPECT_EQ(str_scanf_sep_val(line, "\t", 1, "u64|x32|str", &big, sizeof big, &small, sizeof small, &name, 0), 3);
  EXPECT_EQ(big, 10u);
  // x32 reads the digits 20 as hex, which makes 32.
  EXPECT_EQ(small, 0x20u);
  EXPECT_STREQ(name, "name");
}

TEST(SepValScan, SizeMismatchFailsAfterEarlierFields) {
  struct row {
    const char* types;
    const char* cond;
  } rows[] = {
      {"u32|u64", "expr[vlen==sizeof(uint64_t)]: chk_assert failed\n"},
      {"u32|x64", "expr[vlen==sizeof(uint64_t)]: chk_assert failed\n"},
      {"u32|int", "expr[vlen==sizeof(int)]: chk_assert failed\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.types);
    log_capture cap;
    char line[] = "7\t8";
    uint32_t first = 0;
    // Two bytes are too few for any of the second types in the table, so each row fails at its
    // second field, after 7 has been stored in first.
    uint16_t second = 0;
    EXPECT_EQ(str_scanf_sep_val(line, "\t", 1, r.types, &first, sizeof first, &second, sizeof second), -1);
    EXPECT_EQ(first, 7u);  // kept
    EXPECT_EQ(second, 0u);
    EXPECT_TRUE(cap.has(r.cond));
  }
  // Without sizes the destination's own width is checked the same way.
  log_capture cap;
  char line[] = "7";
  uint32_t narrow = 0;
  EXPECT_EQ(str_scanf_sep_val(line, "\t", 0, "u64", &narrow), -1);
  EXPECT_TRUE(cap.has("expr[vlen==sizeof(uint64_t)]: chk_assert failed\n"));
  EXPECT_EQ(narrow, 0u);
  // A given size that matches the type but not the destination.
  char line2[] = "7";
  // The stated 8 bytes suit u64, but the variable has only 4. The call must still fail, as storing
  // the value would write past narrow.
  EXPECT_EQ(str_scanf_sep_val(line2, "\t", 1, "u64", &narrow, sizeof(uint64_t)), -1);
  EXPECT_EQ(narrow, 0u);
}

TEST(SepValScan, UnknownTypeAndNullDestinationFail) {
  log_capture cap;
  char line[] = "1\t2";
  uint32_t a = 0, b = 0;
  // errno is cleared first so that EINVAL can only come from the call below.
  errno = 0;
  EXPECT_EQ(str_scanf_sep_val(line, "\t", 0, "u32|u16", &a, &b), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(a, 1u);
  EXPECT_TRUE(cap.has("invalid param [u16]"));

  char line2[] = "1\t2";
  errno = 0;
  EXPECT_EQ(str_scanf_sep_val(line2, "\t", 0, "u32|u32", &a, static_cast<uint32_t*>(nullptr)), -1);
  EXPECT_EQ(errno, EINVAL);
  char line3[] = "1\t2";
  EXPECT_EQ(str_scanf_sep_val(line3, "\t", 0, "u32|u32", &a), -1);  // destination missing
}

TEST(SepValScan, CopyFormLeavesLineAndOwnsTexts) {
  const char line[] = "na\\tme\tlink\t1f";
  // The texts go into std::string objects because the fields are cut from a temporary copy that is
  // gone when the call returns.
  std::string name, link;
  uint32_t type = 0;
  EXPECT_EQ(str_scanf_sep_val_copy(line, "\t", 0, "estr|str|x32", &name, &link, &type), 3);
  EXPECT_EQ(name, "na\tme");
  EXPECT_EQ(link, "link");
  EXPECT_EQ(type, 0x1Fu);
  EXPECT_STREQ(line, "na\\tme\tlink\t1f");
  // A pointer into the temporary copy is refused.
  log_capture cap;
  char* p = nullptr;
  EXPECT_EQ(str_scanf_sep_val_copy(line, "\t", 0, "str", &p), -1);
  EXPECT_EQ(p, nullptr);
}

TEST(SepValPrint, WritesEveryTypeAndReadsBack) {
  std::string out;
  // The name contains the separator itself. estr writes the tab as \t in two characters, so the
  // line still splits into seven fields when read back.
  const std::string name = "a\tb\\c\nd";
  EXPECT_EQ(str_printf_sep_val(&out, "\t", "str|estr|x32|x64|u32|u64|int", "plain", name, 0x1ffu, uint64_t{0xABCDEF0123},
                               4000000000u, UINT64_MAX, -7),
            7);
  EXPECT_EQ(out, "plain\ta\\tb\\\\c\\nd\t1ff\tabcdef0123\t4000000000\t18446744073709551615\t-7");

  std::string s, e;
  uint32_t x32 = 0, u32 = 0;
  uint64_t x64 = 0, u64 = 0;
  int i = 0;
  EXPECT_EQ(str_scanf_sep_val_copy(out.c_str(), "\t", 0, "str|estr|x32|x64|u32|u64|int", &s, &e, &x32, &x64, &u32,
                                   &u64, &i),
            7);
  EXPECT_EQ(s, "plain");
  EXPECT_EQ(e, name);
  EXPECT_EQ(x32, 0x1ffu);
  EXPECT_EQ(x64, 0xABCDEF0123u);
  EXPECT_EQ(u32, 4000000000u);
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_EQ(i, -7);
}

TEST(SepValPrint, NullTextIsEmptyAndKindMismatchFails) {
  std::string out;
  // The plain int 3 is accepted for u32; a mismatch, as tested below, is a text given where a
  // number is due.
  EXPECT_EQ(str_printf_sep_val(&out, "\t", "str|u32", static_cast<const char*>(nullptr), 3), 2);
  EXPECT_EQ(out, "\t3");
  log_capture cap;
  out.clear();
  EXPECT_EQ(str_printf_sep_val(&out, "\t", "u32|u32", 1, "two"), -1);
  EXPECT_TRUE(cap.has("invalid param [u32]"));
  EXPECT_EQ(str_printf_sep_val(&out, "\t", "u16", 1), -1);
  EXPECT_TRUE(cap.has("invalid param [u16]"));
}
