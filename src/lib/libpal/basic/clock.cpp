// Millisecond clocks and sleep over std::chrono.
#include "libpal/basic/clock.h"

#include <chrono>
#include <thread>

// Reads the chrono clocks as whole milliseconds or microseconds, dropping the fraction, and turns
// a signed millisecond count into a yield, a timed sleep or an endless one.
int64_t os_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t os_clock_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t os_time_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void os_sleep_ms(int64_t ms) {
  if (ms < 0) {
    // The loop is needed because each sleep_for ends after its 24 hours.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
