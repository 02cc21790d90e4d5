// Millisecond clocks and sleep. Durations and time-outs use the monotonic
// clock; deadlines of timed waits use the real-time clock.
#pragma once
#include <cstdint>

// Milliseconds of the monotonic clock.
int64_t os_clock_ms();
// Microseconds of the monotonic clock.
int64_t os_clock_us();
// Milliseconds since the epoch (real-time clock).
int64_t os_time_ms();
// Sleeps `ms` milliseconds (0 yields the processor, -1 sleeps for ever).
void os_sleep_ms(int64_t ms);
