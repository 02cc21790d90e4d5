// The progress line of a console run: bytes and files done against the
// totals, a percentage, the recent rate and, once the walk has found every
// entry, the time left. Rewritten in place on a terminal (fitted to its
// width, refitted after SIGWINCH), printed as a plain line every 5 seconds
// when standard error is not one.
//
// The formatting is a pure function of a snapshot; the state of the line
// (width, rate samples, what was printed) is the timer thread's alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

struct libcdir_ctx;

// What one line shows.
struct cdir_progress_snapshot {
  int64_t done_bytes = 0;
  int64_t total_bytes = 0;
  int64_t done_files = 0;
  int64_t total_files = 0;
  bool totals_final = false;  // the walk has counted every entry
  double rate = -1;           // bytes per second lately; negative: not known yet
  bool listing = false;       // mode=ls: counts only
  int64_t dirs = 0;           // mode=ls: directories listed
};

// The line for `s`, at most `width` - 1 columns (the last column of a
// terminal would wrap): the least useful parts go first when it is short.
std::string cdir_progress_format(const cdir_progress_snapshot& s, size_t width);

// State of the line, guarded by `mu`: the timer thread ticks, and the end
// of the run writes the last line while a tick may still be running.
struct cdir_progress_state {
  std::mutex mu;
  bool started = false;
  bool ended = false;        // the last line is written: no more ticks
  bool tty = false;          // standard error is a terminal
  size_t width = 80;         // columns of the terminal; 80 when unknown
  size_t printed = 0;        // lines printed (0: nothing shown yet)
  int64_t last_plain_ms = 0; // when the last plain line was printed
  std::deque<std::pair<int64_t, int64_t>> samples;  // (ms, done bytes), the last seconds
};

// The snapshot of the run's counters now, with the rate over the samples
// (which it extends). Under the state's lock.
cdir_progress_snapshot cdir_progress_take(libcdir_ctx* ctx, int64_t now_ms);

// One tick of the "stat_timer" task: writes the line when its time has
// come. `final` writes the last state once more and ends a terminal line;
// ticks after it write nothing. Any thread.
void cdir_progress_tick(libcdir_ctx* ctx, bool final);

// Columns of the terminal on `fd`, 80 when it is none or does not say.
size_t cdir_term_width(int fd);
