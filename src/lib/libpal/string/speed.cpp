// The speed counter and its progress line.
#include "libpal/string/speed.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/string/str_format.h"

namespace {

// Adds up reported amounts and derives current, average, minimum and maximum rates from them,
// printing a progress line on request. speed_start() resets a counter, speed_show() adds to it and
// recomputes the rates at most once a second unless forced, and the text functions report what the
// last recomputation left. They all take the counter's lock, so none may be called with it held.
constexpr size_t kMaxLine = 127;

bool is_byte_mode(int mode) { return mode == SPEED_MODE_BYTES || mode == SPEED_MODE_BAR; }

std::string rate_text(int mode, double rate) {
  char buf[64];
  if (is_byte_mode(mode)) return str_rate(buf, sizeof buf, rate);
  return str_count(static_cast<int64_t>(rate), buf, sizeof buf);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Builds and writes the progress line; called under the counter's lock.
void print_line(speed* s) {
  std::string pct;
  int bar = 50;
  // At 250 of 1000 this gives "25.00% " and 12 bar cells. Without an expected total there is no
  // percentage and the bar stays full.
  if (s->expect > 0 && s->total < s->expect) {
    double p = static_cast<double>(s->total) * 100.0 / static_cast<double>(s->expect);
    pct = format("%.2f%% ", p);
    bar = static_cast<int>(p / 2);
  } else if (s->expect > 0) {
    pct = "100% ";
  }
  char avg[64], now[64], count[64], rate_count[64];
  std::string line;
  switch (s->mode) {
    case SPEED_MODE_BYTES:
      line = format("\r%sall=%" PRIu64 "bytes (%s) avg=%s now=%s", pct.c_str(), s->total,
                    str_size_text(static_cast<int64_t>(s->total), 0), str_rate(avg, sizeof avg, s->avg_rate),
                    str_rate(now, sizeof now, s->cur_rate));
      break;
    case SPEED_MODE_BAR:
      line = format("\r%s %s [", str_size_text(static_cast<int64_t>(s->expect), 0), str_rate(now, sizeof now, s->cur_rate));
      line.append(static_cast<size_t>(bar), '=');
      // bar lies between 0 and 50, so this unsigned count cannot wrap.
      line.append(static_cast<size_t>(50 - bar), ' ');
      line += format("] %s", pct.c_str());
      break;
    case SPEED_MODE_COUNT:
    case SPEED_MODE_COUNT_SUM:
      line = format("\r%sall=%" PRIu64 " (%s) speed=%" PRIu64 " B/S (%s)", pct.c_str(), s->total,
                    str_count(static_cast<int64_t>(s->total), count, sizeof count),
                    static_cast<uint64_t>(s->cur_rate),
                    str_count(static_cast<int64_t>(s->cur_rate), rate_count, sizeof rate_count));
      break;
    default:
      LOG2(LOG2_CRIT, "pal", "mode error\n");
      return;
  }
  line += s->label;
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  size_t len = line.size();
  // The line starts with '\r' and overwrites the previous one, so a shorter line is padded to
  // erase the old tail. After 80 characters a line of 70 gets 10 blanks, and 70 is remembered as
  // the new length.
  if (len < s->last_line_len) line.append(s->last_line_len - len, ' ');
  fputs(line.c_str(), stdout);
  // The line has no newline, so without the flush it could stay in the buffer.
  fflush(stdout);
  s->last_line_len = len;
}

}  // namespace

std::unique_ptr<speed> speed_init(int mode, const char* label, uint64_t expect) {
  auto s = std::make_unique<speed>();
  speed_start(s.get(), mode, label, expect);
  return s;
}

void speed_start(speed* s, int mode, const char* label, uint64_t expect) {
  std::lock_guard<std::mutex> g(s->lock);
  s->mode = mode;
  s->label = label ? label : "";
  s->expect = expect;
  s->total = s->cur = 0;
  s->start_ms = s->last_ms = os_clock_ms();
  s->max_rate = s->cur_rate = s->avg_rate = 0;
  // A negative minimum marks that no rate has been computed yet.
  s->min_rate = -1;
  s->last_line_len = 0;
}

int speed_show(speed* s, uint64_t amount, bool force, bool print) {
  std::lock_guard<std::mutex> g(s->lock);
  if (s->mode == SPEED_MODE_COUNT_SUM) {
    if (amount > s->total) s->total = amount;  // a smaller running total is ignored
  } else {
    s->total += amount;
    s->cur += amount;
  }
  int64_t now = os_clock_ms();
  int64_t since_last = now - s->last_ms;
  // The amount has already been added, so an early return loses nothing; it counts in the next
  // recomputation.
  if (!force && since_last < 1000) return 0;

  // A forced call in the same millisecond counts as one second, which avoids a division by zero.
  double secs = since_last > 0 ? static_cast<double>(since_last) / 1000.0 : 1.0;
  // In SPEED_MODE_COUNT_SUM cur holds the total at the last recomputation; in the other modes it
  // holds the amount added since. Running totals of 100 and then 250 thus give a delta of 150.
  uint64_t delta = s->mode == SPEED_MODE_COUNT_SUM ? s->total - s->cur : s->cur;
  s->cur_rate = static_cast<double>(delta) / secs;
  // At least one second is assumed, so 500 bytes after 100 ms average 500 per second, not 5000.
  double since_start = std::max(static_cast<double>(now - s->start_ms) / 1000.0, 1.0);
  s->avg_rate = static_cast<double>(s->total) / since_start;
  s->max_rate = std::max(s->max_rate, s->cur_rate);
  s->min_rate = s->min_rate < 0 ? s->cur_rate : std::min(s->min_rate, s->cur_rate);
  s->cur = s->mode == SPEED_MODE_COUNT_SUM ? s->total : 0;
  s->last_ms = now;
  if (print) print_line(s);
  return 1;
}

std::string speed_cur_rate(speed* s) {
  std::lock_guard<std::mutex> g(s->lock);
  // cur_rate changes only in speed_show(), so after two seconds without a recomputation it is
  // stale and "0" is reported instead.
  if (os_clock_ms() - s->last_ms >= 2000) return "0";
  return rate_text(s->mode, s->cur_rate);
}

std::string speed_avg_rate(speed* s) {
  std::lock_guard<std::mutex> g(s->lock);
  return rate_text(s->mode, s->avg_rate);
}

std::string speed_max_rate(speed* s) {
  std::lock_guard<std::mutex> g(s->lock);
  return rate_text(s->mode, s->max_rate);
}

std::string speed_summary(speed* s) {
  std::lock_guard<std::mutex> g(s->lock);
  if (!is_byte_mode(s->mode)) return "";
  char avg[64], lo[64], hi[64];
  return format("all=%" PRIu64 "bytes (%s) avg=%s min=%s max=%s", s->total,
                str_size_text(static_cast<int64_t>(s->total), 0), str_rate(avg, sizeof avg, s->avg_rate),
                str_rate(lo, sizeof lo, std::max(s->min_rate, 0.0)), str_rate(hi, sizeof hi, s->max_rate));
}
