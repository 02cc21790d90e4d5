// A transfer-rate limiter: after each step the caller reports the bytes of
// the step; when the step ran at twice the limit or faster the caller is put
// to sleep in proportion.
//
// A limiter belongs to one thread at a time; no lock.
#pragma once
#include <cstdint>

struct rate_limiter {
  int64_t start_ms = 0;  // monotonic start of the current step
  int64_t limit = 0;     // bytes per second; 0 or less means no limit
};

// Sets the limit and starts the first step now.
void rate_limit_start(rate_limiter* lim, int64_t limit);

// Ends a step of `bytes`: rate = bytes / seconds since the start of the
// step (truncated; a step shorter than 1 ms counts as 1 ms); when the rate
// is at least the limit, sleeps seconds * (rate / limit - 1) seconds
// (integer quotient); then starts the next step now. Returns the
// milliseconds slept.
int64_t rate_limit(rate_limiter* lim, int64_t bytes);
