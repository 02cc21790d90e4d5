// Local-time texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "libpal/string/str_time.h"
#include "common/log_capture.h"

namespace {

// A fixed broken-down time: 2024-03-05 07:08:09.123456789.
struct tm fixed_tm() {
  // Formats one fixed time in the numbered layouts, then checks the functions that take the
  // current time or a count of seconds. The formatters return the text length or -1, while
  // os_time_str returns the text itself. Tests that convert seconds to an exact date first set the
  // time zone, because the result is local time.
  struct tm tm = {};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  return tm;
}

}  // namespace

TEST(OsTimeText, EveryType) {
  struct tm tm = fixed_tm();
  // Only the fraction comes from ts; the date comes from tm. Digits are cut off, not rounded: six
  // places give .123456, not .123457.
  struct timespec ts = {0, 123456789};
  const char* expect[] = {
      "2024-03-05 07:08:09",       "2024-03-05 07:08:09.123", "2024-03-05 07:08:09.123456",
      "2024-03-05 07:08:09.123456789", "07:08:09",             "07:08:09.123",
      "20240305070809",            "20240305070809123",       "20240305070809123456",
  };
  for (int type = 0; type <= 8; ++type) {
    SCOPED_TRACE(type);
    char buf[64];
    EXPECT_EQ(os_get_time_type2(&tm, &ts, type, buf, sizeof buf), static_cast<int>(strlen(expect[type])));
    EXPECT_STREQ(buf, expect[type]);
  }
}

TEST(OsTimeText, UnknownTypeLeavesBuffer) {
  log_capture cap;
  struct tm tm = fixed_tm();
  char buf[32] = "untouched";
  EXPECT_EQ(os_get_time_type2(&tm, nullptr, 9, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_TRUE(cap.has("invalid type=9"));
  // The buffer is filled again because os_now_str, unlike the call above, empties it on an unknown
  // type.
  strcpy(buf, "untouched");
  EXPECT_EQ(os_now_str(-1, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
}

TEST(OsTimeText, NowAndSecondsInLocalTime) {
  setenv("TZ", "UTC", 1);
  // tzset makes the C library take up the changed TZ.
  tzset();
  char buf[64];
  EXPECT_STREQ(os_time_str(0, buf, sizeof buf), "1970-01-01 00:00:00");
  EXPECT_STREQ(os_time_str(1709622489, buf, sizeof buf), "2024-03-05 07:08:09");

  // The clock may tick during the call, so the result is bracketed by two readings. Texts of 14
  // digits sort like the times they show.
  time_t before = time(nullptr);
  ASSERT_EQ(os_now_str(6, buf, sizeof buf), 14);
  time_t after = time(nullptr);
  char lo[32], hi[32];
  strftime(lo, sizeof lo, "%Y%m%d%H%M%S", gmtime(&before));
  strftime(hi, sizeof hi, "%Y%m%d%H%M%S", gmtime(&after));
  EXPECT_GE(std::string(buf), std::string(lo));
  EXPECT_LE(std::string(buf), std::string(hi));
  unsetenv("TZ");
  tzset();
}

TEST(OsTimeText, UnconvertibleSecondsGiveZeroText) {
  char buf[64];
  // The year of such a count doesn't fit in tm_year, so the conversion fails and the zero text
  // stands in.
  EXPECT_STREQ(os_time_str(INT64_MAX, buf, sizeof buf), "0000-00-00 00:00:00");
}
