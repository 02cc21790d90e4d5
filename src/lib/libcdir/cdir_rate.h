// The run's transfer-rate limit (`param=max_rate=`), one budget for the
// whole run: every piece of file data a run moves (a big file's blocks, a
// block repair's ranges, a small file as it goes into or comes out of a
// batch, a local copy's pieces) is reported here, and the reporting thread
// sleeps until the bytes of the run so far fit the limit since its first
// report. A stream of small files is held to the limit as much as one big
// file, and files copied side by side share it.
//
// Any thread; one mutex guards the count, never held while sleeping.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>

class cdir_rate {
 public:
  // `limit` bytes per second; 0 or less: no limit, pace() returns at once.
  void set_limit(int64_t limit) { limit_ = limit; }
  bool limited() const { return limit_ > 0; }

  // Counts `bytes` moved and sleeps until they fit the budget, in slices
  // that ask `stop` (true: return at once). Returns the milliseconds slept.
  int64_t pace(int64_t bytes, const std::function<bool()>& stop);

 private:
  int64_t limit_ = 0;      // fixed before the run starts
  std::mutex mu_;
  int64_t start_ms_ = -1;  // monotonic time of the first report; guarded by mu_
  int64_t total_ = 0;      // bytes reported so far; guarded by mu_
};
