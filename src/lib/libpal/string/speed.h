// The speed counter: accumulates transferred bytes or counts, computes the
// current, average, highest and lowest rate at most once a second and can
// print a one-line progress display on standard output.
//
// A counter is guarded by its own lock; any thread may feed it or read its
// texts. The creator owns it (speed_init gives a unique_ptr; a counter may
// also live on the stack).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

enum : int {
  SPEED_MODE_BYTES = 1,      // amounts are bytes
  SPEED_MODE_COUNT = 2,      // amounts are counts
  SPEED_MODE_COUNT_SUM = 3,  // amounts are running totals of counts
  SPEED_MODE_BAR = 4,        // bytes, shown with a progress bar
};

struct speed {
  int mode = SPEED_MODE_BYTES;
  std::string label;        // appended to the printed line
  uint64_t expect = 0;      // expected total, 0 when unknown
  uint64_t total = 0;       // total so far
  uint64_t cur = 0;         // amount since the last computation (mode 3: last running total)
  int64_t start_ms = 0;     // monotonic start time
  int64_t last_ms = 0;      // monotonic time of the last computation
  double max_rate = 0;      // per second
  double min_rate = -1;     // per second; below 0 until the first computation
  double cur_rate = 0;      // per second
  double avg_rate = 0;      // per second
  size_t last_line_len = 0; // length of the last printed line
  std::mutex lock;
};

// A new counter started now.
std::unique_ptr<speed> speed_init(int mode, const char* label, uint64_t expect);
// (Re)starts a counter now with the given mode, label and expected total.
void speed_start(speed* s, int mode, const char* label, uint64_t expect);

// Adds `amount` (mode 3: a running total) and, when 1000 ms have passed
// since the last computation or `force` is set, recomputes the rates and,
// with `print`, writes the progress line (at most 127 characters, padded to
// the previous line's length, no line feed) to standard output. Returns 1
// when the rates were recomputed, 0 otherwise.
int speed_show(speed* s, uint64_t amount, bool force, bool print);

// Rate texts: byte-rate texts in modes 1 and 4, count texts in modes 2 and
// 3. The current rate is "0" when the last computation is 2000 ms old or
// older.
std::string speed_cur_rate(speed* s);
std::string speed_avg_rate(speed* s);
std::string speed_max_rate(speed* s);

// Modes 1 and 4: "all=%lubytes (%s) avg=%s min=%s max=%s"; other modes "".
std::string speed_summary(speed* s);
