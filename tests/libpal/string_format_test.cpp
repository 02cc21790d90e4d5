// Size reading, and the size, duration, rate and count texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "libpal/string/str_format.h"

// Checks the reading of sizes such as "1.5M" and the texts made from sizes, durations, rates and
// counts, each by a table of inputs and exact results. str_size_text returns a buffer of its own,
// kept per thread, while the other formatters write into the caller's buffer and return the text.
TEST(StrSizeParse, UnitsAndNumbers) {
  struct row {
    const char* in;
    uint64_t out;
  } rows[] = {
      {"64", 64},
      {"4k", 4096},
      {"1.5M", 1572864},
      {"10KB", 10000},
      {"2M", 2097152},
      {"2MB", 2000000},
      {"1M", 1048576},
      {"1MB", 1000000},
      {"0.5k", 512},
      {"1kB", 1000},
      {"1kD", 1000},
      {"3c", 3},
      {"3w", 6},
      {"2b", 1024},
      {"1Mb", 536870912},  // M then b
      {"1kkk", 1073741824},
      {"1G", 1073741824},
      {"1GB", 1000000000},
      {"1T", 1099511627776ull},
      {"1TB", 1000000000000ull},
      {"1P", 1125899906842624ull},
      {"1PB", 1000000000000000ull},
      {"2.9", 2},
      {".5K", 512},
      {"0", 0},
  };
  // Suffixes multiply in turn: "1Mb" is 1048576 * 512 = 536870912. A B or D after k makes it 1000
  // instead of 1024, and a fraction left at the end is dropped, so "2.9" gives 2.
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(str_size_parse(r.in), r.out);
  }
}

// Zero is also the result for "0", so a caller cannot tell the two apart. Three k suffixes are
// read, four are not.
TEST(StrSizeParse, UnreadableTextsGiveZero) {
  const char* bad[] = {nullptr, "",   "-1",   "+1",    " 1",  "\t1",  "\n1", "1x",   "7x",  "1mb",
                       "1kkkk", "k",  "1.2.3", "abc",  "1 k", "0x10", "1e3", "inf", "1PPPP"};
  for (const char* b : bad) {
    SCOPED_TRACE(b ? b : "(null)");
    EXPECT_EQ(str_size_parse(b), 0u);
  }
  // Too large for 64 bits.
  EXPECT_EQ(str_size_parse("99999999PPP"), 0u);
}

// Divisor 0 selects the unit form; another divisor gives a plain rounded quotient. The unit is
// chosen before rounding, so 1048575 shows as 1024.0K, not 1.0M.
TEST(StrSizeText, Forms) {
  struct row {
    int64_t bytes, divisor;
    const char* out;
  } rows[] = {
      {0, 0, "0"},
      {1023, 0, "1023"},
      {1024, 0, "1.0K"},
      {1536, 0, "1.5K"},
      {2047, 0, "2.0K"},
      {1048575, 0, "1024.0K"},
      {1048576, 0, "1.0M"},
      {1073741824, 0, "1.0G"},
      {5LL << 40, 0, "5.0T"},
      {INT64_MAX, 0, "8.0E"},
      {-5, 0, "-5"},
      {1000, 3, "333"},
      {1001, 2, "501"},  // rounded to nearest
      {0, 7, "0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.out);
    EXPECT_STREQ(str_size_text(r.bytes, r.divisor), r.out);
  }
}

TEST(StrSizeText, BufferIsPerThread) {
  const char* mine = str_size_text(1536, 0);
  // The join makes sure the other thread has finished writing before the first text is checked
  // again.
  std::thread([] { EXPECT_STREQ(str_size_text(1048576, 0), "1.0M"); }).join();
  EXPECT_STREQ(mine, "1.5K");
}

// 90000 seconds are one day and one hour, hence "1_01:00:00.000". Without a full hour the hour
// field is left out, and a negative time gives "00:00" with no milliseconds.
TEST(StrDuration, Forms) {
  struct row {
    double secs;
    const char* out;
  } rows[] = {
      {3725.5, "01:02:05.500"}, {90000, "1_01:00:00.000"}, {59.25, "00:59.250"},
      {0, "00:00.000"},         {-3, "00:00"},             {61.25, "01:01.250"},
      {59.9999, "00:59.000"},   {86399, "23:59:59.000"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.out);
    char buf[64];
    EXPECT_STREQ(str_duration(buf, sizeof buf, r.secs), r.out);
  }
  char small[6];
  EXPECT_STREQ(str_duration(small, sizeof small, 3725.5), "01:02");
}

// A unit starts just above its limit: 1024 stays in B/S and 1025 becomes KB/S. Decimals grow from
// one to three with the unit.
TEST(StrRate, Forms) {
  struct row {
    double rate;
    const char* out;
  } rows[] = {
      {0, "0B/S"},           {1024, "1024B/S"},          {1025, "1.0KB/S"},
      {1048576, "1024.0KB/S"}, {1048577, "1.00MB/S"},  {1073741824, "1024.00MB/S"},
      {1073741825, "1.000GB/S"}, {3.5 * 1073741824.0, "3.500GB/S"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.out);
    char buf[32];
    EXPECT_STREQ(str_rate(buf, sizeof buf, r.rate), r.out);
  }
}

// Here a unit starts at its limit: 1000 is already 1.00 Q. Rounding does not move a value up, so
// 9999 gives 10.00 Q.
TEST(StrCount, Forms) {
  struct row {
    int64_t n;
    const char* out;
  } rows[] = {
      {0, "0 B"},          {999, "999 B"},          {1000, "1.00 Q"}, {9999, "10.00 Q"},
      {12345, "1.23 W"},   {99999999, "10000.00 W"}, {100000000, "1.00 Y"}, {250000000, "2.50 Y"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.out);
    char buf[32];
    EXPECT_STREQ(str_count(r.n, buf, sizeof buf), r.out);
  }
}
