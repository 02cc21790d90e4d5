// The progress line: its text, fitted to the terminal, and when it is
// written (in place each second on a terminal, a plain line every 5 s
// otherwise).
#include "libcdir/cdir_progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "libcdir/cdir_ctx.h"
#include "libpal/basic/clock.h"
#include "libpal/string/str_format.h"

namespace {

constexpr size_t kDefaultWidth = 80;
constexpr int64_t kPlainEveryMs = 5000;  // plain lines when standard error is no terminal
constexpr int64_t kRateWindowMs = 10000; // the rate is the one of the last seconds

// Set by SIGWINCH, read and cleared by the timer thread: a handler may
// only touch a lock-free atomic, so this one flag is process-wide.
std::atomic<bool> g_resized{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_resize(int) { g_resized.store(true, std::memory_order_relaxed); }

int64_t get(const std::atomic<int64_t>& v) { return v.load(std::memory_order_relaxed); }

std::string size_text(int64_t bytes) { return str_size_text(bytes, 0); }

// "1:05:09" or "4:07": the time left, to the nearest second.
std::string eta_text(double seconds) {
  const auto s = static_cast<long long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

// Joins the parts with two blanks.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += "  ";
    out += p;
  }
  return out;
}

}  // namespace

std::string cdir_progress_format(const cdir_progress_snapshot& s, size_t width) {
  const size_t max = width > 1 ? width - 1 : 1;
  std::vector<std::string> parts;  // most useful first: the last ones go when it is short
  if (s.listing) {
    char files[64];
    snprintf(files, sizeof files, "%lld files", static_cast<long long>(s.total_files));
    char dirs[64];
    snprintf(dirs, sizeof dirs, "%lld dirs", static_cast<long long>(s.dirs));
    parts = {files, size_text(s.total_bytes), dirs};
  } else {
    const int64_t total = std::max<int64_t>(s.total_bytes, 0);
    const int64_t done = std::clamp<int64_t>(s.done_bytes, 0, std::max<int64_t>(total, s.done_bytes));
    const double pct = total > 0 ? 100.0 * static_cast<double>(std::min(done, total)) / static_cast<double>(total)
                                 : (s.totals_final ? 100.0 : 0.0);
    char bytes[96];
    snprintf(bytes, sizeof bytes, "%s / %s%s %3d%%", size_text(done).c_str(), size_text(total).c_str(),
             s.totals_final ? "" : "+", static_cast<int>(pct));
    std::string eta;
    if (!s.totals_final) {
      eta = "counting...";
    } else if (done >= total) {
      eta = "ETA 0:00";
    } else if (s.rate > 0) {
      eta = "ETA " + eta_text(static_cast<double>(total - done) / s.rate);
    } else {
      eta = "ETA --:--";
    }
    std::string rate = s.rate >= 0 ? size_text(static_cast<int64_t>(s.rate)) + "/s" : "";
    char files[96];
    snprintf(files, sizeof files, "files %lld/%lld%s", static_cast<long long>(std::min(s.done_files, s.total_files)),
             static_cast<long long>(s.total_files), s.totals_final ? "" : "+");
    parts = {bytes, eta, rate, files};
  }
  std::string line = join(parts);
  while (line.size() > max && parts.size() > 1) {
    parts.pop_back();
    line = join(parts);
  }
  if (line.size() > max) line.resize(max);
  return line;
}

size_t cdir_term_width(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultWidth;
}

cdir_progress_snapshot cdir_progress_take(libcdir_ctx* ctx, int64_t now_ms) {
  const cdir_stats& st = ctx->stat;
  cdir_progress_snapshot s;
  s.total_bytes = get(st.total_size);
  s.total_files = get(st.group[CDIR_STAT_PLAIN].enum_count) + get(st.group[CDIR_STAT_STREAM].enum_count);
  if (ctx->mode == LIBCDIR_MODE_LS) {
    s.listing = true;
    s.dirs = get(st.enum_dir_count);
    return s;
  }
  if (ctx->src_is_file != 0) {
    s.totals_final = true;
    s.total_files = 1;
    const bool current = cdir_stat_copied(ctx) + get(st.unchanged_count) > 0;
    const bool ended = current || cdir_stat_file_failures(ctx) > 0;
    s.done_files = ended ? 1 : 0;
    s.done_bytes = current ? s.total_bytes : std::min(get(st.total_write), s.total_bytes);
  } else {
    s.totals_final = st.enum_done.load(std::memory_order_relaxed) != 0;
    // Within the directory being handled, what it wrote so far, up to its
    // own size (a repair rewrites less, a skipped file nothing).
    const int64_t cur_size = get(st.cur_size);
    const int64_t cur_files = get(st.cur_files);
    const int64_t wrote = std::clamp<int64_t>(get(st.total_write) - get(st.cur_write_mark), 0, cur_size);
    const int64_t opened = std::clamp<int64_t>(get(st.total_open) - get(st.cur_open_mark), 0, cur_files);
    s.done_bytes = std::min(get(st.done_size) + wrote, s.total_bytes);
    s.done_files = std::min(get(st.done_files) + opened, s.total_files);
  }
  auto& samples = ctx->stat.progress.samples;
  samples.emplace_back(now_ms, s.done_bytes);
  while (samples.size() > 2 && now_ms - samples.front().first > kRateWindowMs) samples.pop_front();
  if (samples.size() >= 2 && now_ms > samples.front().first) {
    s.rate = static_cast<double>(s.done_bytes - samples.front().second) * 1000.0 /
             static_cast<double>(now_ms - samples.front().first);
    if (s.rate < 0) s.rate = 0;
  }
  return s;
}

void cdir_progress_tick(libcdir_ctx* ctx, bool final) {
  cdir_progress_state& p = ctx->stat.progress;
  std::lock_guard lock(p.mu);
  if (p.ended) return;
  p.ended = final;
  if (!p.started) {
    p.started = true;
    p.tty = isatty(STDERR_FILENO) == 1;
    if (p.tty) {
      struct sigaction sa {};
      sa.sa_handler = on_resize;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(SIGWINCH, &sa, nullptr);
      p.width = cdir_term_width(STDERR_FILENO);
    }
    p.last_plain_ms = os_clock_ms();
  }
  if (p.tty && g_resized.exchange(false, std::memory_order_relaxed)) p.width = cdir_term_width(STDERR_FILENO);
  const int64_t now = os_clock_ms();
  cdir_progress_snapshot s = cdir_progress_take(ctx, now);
  if (p.tty) {
    // Carriage return, the line, then clear what a longer line left.
    std::string out = "\r" + cdir_progress_format(s, p.width) + "\033[K";
    if (final) out += "\n";
    fwrite(out.data(), 1, out.size(), stderr);
    fflush(stderr);
    ++p.printed;
    return;
  }
  if (!final && now - p.last_plain_ms < kPlainEveryMs) return;
  if (final && p.printed == 0) return;  // a short run without a terminal: no line at all
  p.last_plain_ms = now;
  std::string out = cdir_progress_format(s, kDefaultWidth) + "\n";
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
  ++p.printed;
}
