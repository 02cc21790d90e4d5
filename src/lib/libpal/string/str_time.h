// Local-time texts in the fixed formats the logs and file names use.
//
// Types: 0 "YYYY-MM-DD hh:mm:ss", 1 the same with ".mmm", 2 with ".uuuuuu",
// 3 with ".nnnnnnnnn", 4 "hh:mm:ss", 5 "hh:mm:ss.mmm", 6 "YYYYMMDDhhmmss",
// 7 the same followed by three millisecond digits, 8 by six microsecond
// digits. The fraction comes from the nanoseconds of the time value.
//
// Stateless; any thread (localtime_r).
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// Writes `tm` (with the fraction from ts->tv_nsec; a null `ts` counts as 0)
// into `buf` of `len` bytes in format `type`. Returns the length written, or
// -1 for an unknown type (logged "invalid type=%d"; the buffer is left as it
// is) or null arguments.
int os_get_time_type2(const struct tm* tm, const struct timespec* ts, int type, char* buf, size_t len);

// The current real time in format `type`; the buffer is emptied first, so an
// unknown type leaves it empty. Returns like os_get_time_type2.
int os_now_str(int type, char* buf, size_t len);

// The local time of `seconds` since the epoch in format 0, or
// "0000-00-00 00:00:00" when it cannot be converted. Returns `buf`.
char* os_time_str(int64_t seconds, char* buf, size_t len);
