// The run's transfer-rate limit (see cdir_rate.h).
#include "libcdir/cdir_rate.h"

#include <algorithm>

#include "libpal/basic/clock.h"

int64_t cdir_rate::pace(int64_t bytes, const std::function<bool()>& stop) {
  if (limit_ <= 0 || bytes <= 0) return 0;
  int64_t due_ms = 0;  // when the bytes so far are due at the limit
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (start_ms_ < 0) start_ms_ = os_clock_ms();
    total_ += bytes;
    // In double: a long run's bytes times 1000 may pass 64 bits.
    due_ms = start_ms_ + static_cast<int64_t>(static_cast<double>(total_) * 1000.0 / static_cast<double>(limit_));
  }
  constexpr int64_t kSliceMs = 100;
  const int64_t begin = os_clock_ms();
  for (int64_t now = begin; now < due_ms; now = os_clock_ms()) {
    if (stop()) break;
    os_sleep_ms(std::min(due_ms - now, kSliceMs));
  }
  return os_clock_ms() - begin;
}
