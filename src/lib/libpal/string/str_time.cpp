// Local-time texts.
#include "libpal/string/str_time.h"

#include <cstdio>

#include "liblog/log2.h"

// Lays out date and time as text in a caller's buffer. os_now_str and os_time_str each get a local
// struct tm from localtime_r and leave the layout to this function, which picks an snprintf
// pattern by number. The first passes its timespec along so that fractions can show; the second
// passes none and uses a pattern without them.
int os_get_time_type2(const struct tm* tm, const struct timespec* ts, int type, char* buf, size_t len) {
  if (tm == nullptr || buf == nullptr || len == 0) return -1;
  long ns = ts != nullptr ? ts->tv_nsec : 0;
  int y = tm->tm_year + 1900, mo = tm->tm_mon + 1, d = tm->tm_mday;
  int h = tm->tm_hour, mi = tm->tm_min, s = tm->tm_sec;
  // Division truncates, so fractions are cut and not rounded: 123456789 ns gives ms 123 and us
  // 123456.
  int ms = static_cast<int>(ns / 1000000), us = static_cast<int>(ns / 1000), nsi = static_cast<int>(ns);
  int n;
  switch (type) {
    case 0: n = snprintf(buf, len, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s); break;
    case 1: n = snprintf(buf, len, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms); break;
    case 2: n = snprintf(buf, len, "%04d-%02d-%02d %02d:%02d:%02d.%06d", y, mo, d, h, mi, s, us); break;
    case 3: n = snprintf(buf, len, "%04d-%02d-%02d %02d:%02d:%02d.%09d", y, mo, d, h, mi, s, nsi); break;
    case 4: n = snprintf(buf, len, "%02d:%02d:%02d", h, mi, s); break;
    case 5: n = snprintf(buf, len, "%02d:%02d:%02d.%03d", h, mi, s, ms); break;
    case 6: n = snprintf(buf, len, "%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s); break;
    case 7: n = snprintf(buf, len, "%04d%02d%02d%02d%02d%02d%03d", y, mo, d, h, mi, s, ms); break;
    case 8: n = snprintf(buf, len, "%04d%02d%02d%02d%02d%02d%06d", y, mo, d, h, mi, s, us); break;
    default:
      LOG2(LOG2_ERR, "pal", "invalid type=%d", type);
      return -1;
  }
  return n;
}

int os_now_str(int type, char* buf, size_t len) {
  if (buf == nullptr || len == 0) return -1;
  // Done before the conversion, so that the failure returns below leave a valid empty string.
  buf[0] = '\0';
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  if (localtime_r(&ts.tv_sec, &tm) == nullptr) return -1;
  return os_get_time_type2(&tm, &ts, type, buf, len);
}

char* os_time_str(int64_t seconds, char* buf, size_t len) {
  if (buf == nullptr || len == 0) return buf;
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  // The result carries no error code, so a failure shows as the zero text. `tm` is read only after
  // localtime_r has filled it.
  if (localtime_r(&t, &tm) == nullptr || os_get_time_type2(&tm, nullptr, 0, buf, len) < 0)
    snprintf(buf, len, "0000-00-00 00:00:00");
  return buf;
}
