// The transfer-rate limiter.
#include "libpal/string/rate_limit.h"

#include "libpal/basic/clock.h"

// Times each step from the end of the previous call and sleeps when the step ran too fast.
void rate_limit_start(rate_limiter* lim, int64_t limit) {
  lim->limit = limit;
  lim->start_ms = os_clock_ms();
}

int64_t rate_limit(rate_limiter* lim, int64_t bytes) {
  int64_t slept = 0;
  if (lim->limit > 0 && bytes > 0) {
    int64_t ms = os_clock_ms() - lim->start_ms;
    double secs = static_cast<double>(ms > 0 ? ms : 1) / 1000.0;
    double rate_d = static_cast<double>(bytes) / secs;
    int64_t rate = rate_d < 9.0e18 ? static_cast<int64_t>(rate_d) : INT64_MAX;
    if (rate >= lim->limit) {
      // With a limit of 1000, 5000 bytes in 500 ms give a rate of 10000 and a sleep of 0.5 * 9 s =
      // 4500 ms.
      slept = static_cast<int64_t>(secs * static_cast<double>(rate / lim->limit - 1) * 1000.0);
      if (slept > 0) os_sleep_ms(slept);
    }
  }
  lim->start_ms = os_clock_ms();
  return slept;
}
