// net_measure_rtt_bs: three timed probes on the monotonic clock.
#include "libnet/net_rtt.h"

#include "libpal/basic/clock.h"

// Averages three probes, giving up at the first failure, and maps the mean to one of three results
// that shrink as the time grows.
int net_measure_rtt_bs(int (*probe)(void* data), void* data, double* avg_ms) {
  constexpr int kRuns = 3;
  int64_t total_us = 0;
  for (int i = 0; i < kRuns; ++i) {
    if (i > 0) os_sleep_ms(100);
    // Taken after the pause, which therefore does not count.
    int64_t t0 = os_clock_us();
    if (probe(data) != 0) return -1;
    total_us += os_clock_us() - t0;
  }
  double avg = static_cast<double>(total_us) / 1000.0 / kRuns;
  if (avg_ms != nullptr) *avg_ms = avg;
  if (avg < 2.0) return 0x200000;
  if (avg > 100.0) return 0x4000;
  return 0x10000;
}
