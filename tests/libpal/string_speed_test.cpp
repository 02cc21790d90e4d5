// The speed counter's rates and progress line, and the rate limiter.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/clock.h"
#include "libpal/string/rate_limit.h"
#include "libpal/string/speed.h"

namespace {

// Pretends the counter started and last computed `ms` milliseconds ago.
void age(speed* s, int64_t ms) {
  s->start_ms -= ms;
  s->last_ms -= ms;
}

std::string show_and_capture(speed* s, uint64_t amount) {
  testing::internal::CaptureStdout();
  speed_show(s, amount, true, true);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Speed, ByteLineWithPercentage) {
  auto s = speed_init(SPEED_MODE_BYTES, " file.bin", 1000);
  age(s.get(), 2000);
  std::string line = show_and_capture(s.get(), 250);
  // The clock goes on between the ageing and the computation: a few
  // milliseconds more may round the rate down by one.
  EXPECT_TRUE(std::regex_match(line, std::regex("\r25\\.00% all=250bytes \\(250\\) avg=12[45]B/S now=12[45]B/S file\\.bin")))
      << line;
  EXPECT_EQ(s->last_line_len, line.size());
}

TEST(Speed, ReachedTotalShowsHundredAndShorterLineIsPadded) {
  auto s = speed_init(SPEED_MODE_BYTES, "", 100000);
  age(s.get(), 1000);
  std::string first = show_and_capture(s.get(), 50000);
  EXPECT_EQ(first, "\r50.00% all=50000bytes (48.8K) avg=48.8KB/S now=48.8KB/S");
  age(s.get(), 1000);
  std::string second = show_and_capture(s.get(), 50000);
  const std::string text = "\r100% all=100000bytes (97.7K) avg=48.8KB/S now=48.8KB/S";
  // One character shorter than the first line: padded with one blank.
  EXPECT_EQ(second, text + " ");
  EXPECT_EQ(s->last_line_len, text.size());
}

TEST(Speed, BarMode) {
  auto s = speed_init(SPEED_MODE_BAR, "", 2048);
  age(s.get(), 1000);
  std::string line = show_and_capture(s.get(), 512);
  // A millisecond passing between the aging and the computation may cost
  // the rate one byte per second.
  EXPECT_TRUE(std::regex_match(line, std::regex("\r2\\.0K 51[12]B/S \\[={12} {38}\\] 25\\.00% "))) << line;
}

TEST(Speed, CountModesAndRunningTotals) {
  // The rates below may lose a little to a millisecond passing between the
  // aging and the computation, hence the patterns.
  auto s = speed_init(SPEED_MODE_COUNT, "", 0);
  age(s.get(), 1000);
  std::string line = show_and_capture(s.get(), 12345);
  EXPECT_TRUE(std::regex_match(line, std::regex("\rall=12345 \\(1\\.23 W\\) speed=123[0-4][0-9] B/S \\(1\\.23 W\\)")))
      << line;

  auto t = speed_init(SPEED_MODE_COUNT_SUM, "", 0);
  age(t.get(), 1000);
  speed_show(t.get(), 100, true, false);
  EXPECT_EQ(t->total, 100u);
  speed_show(t.get(), 40, false, false);  // a smaller running total is ignored
  EXPECT_EQ(t->total, 100u);
  age(t.get(), 1000);
  line = show_and_capture(t.get(), 160);
  EXPECT_TRUE(std::regex_match(line, std::regex("\rall=160 \\(160 B\\) speed=(60|59|58) B/S \\((60|59|58) B\\)")))
      << line;
}

TEST(Speed, RatesTrackHighestAndLowest) {
  auto s = speed_init(SPEED_MODE_BYTES, "", 0);
  const uint64_t steps[] = {30000, 10000, 20000};
  for (uint64_t b : steps) {
    age(s.get(), 1000);
    ASSERT_EQ(speed_show(s.get(), b, false, false), 1);
  }
  EXPECT_EQ(speed_max_rate(s.get()), "29.3KB/S");
  EXPECT_EQ(speed_cur_rate(s.get()), "19.5KB/S");
  EXPECT_EQ(speed_avg_rate(s.get()), "19.5KB/S");
  EXPECT_EQ(speed_summary(s.get()), "all=60000bytes (58.6K) avg=19.5KB/S min=9.8KB/S max=29.3KB/S");
  // Without force, nothing is recomputed within a second.
  EXPECT_EQ(speed_show(s.get(), 5, false, false), 0);
  EXPECT_EQ(s->total, 60005u);
  // A computation 2 s old no longer counts as current.
  age(s.get(), 2000);
  EXPECT_EQ(speed_cur_rate(s.get()), "0");

  auto c = speed_init(SPEED_MODE_COUNT, "", 0);
  EXPECT_EQ(speed_summary(c.get()), "");
}

TEST(Speed, ConcurrentFeedersLoseNothing) {
  auto s = speed_init(SPEED_MODE_BYTES, "", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) speed_show(s.get(), 3, i % 100 == 0, false);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->total, 4u * 10000u * 3u);
}

TEST(RateLimit, SleepsOnlyFromTwiceTheLimit) {
  rate_limiter lim;
  rate_limit_start(&lim, 1000000);
  // 50 kB in 100 ms is half the limit.
  lim.start_ms = os_clock_ms() - 100;
  EXPECT_EQ(rate_limit(&lim, 50000), 0);
  // 50 kB in 40 ms is 1.25 times the limit: still no sleep.
  lim.start_ms = os_clock_ms() - 40;
  EXPECT_EQ(rate_limit(&lim, 50000), 0);
  // 100 kB in 10 ms is ten times the limit: sleep 10 ms * 9.
  lim.start_ms = os_clock_ms() - 10;
  int64_t slept = rate_limit(&lim, 100000);
  EXPECT_GE(slept, 70);
  EXPECT_LE(slept, 90);
  // The next step starts after the sleep.
  EXPECT_LE(os_clock_ms() - lim.start_ms, 5);
}

TEST(RateLimit, NoLimitNeverSleeps) {
  rate_limiter lim;
  rate_limit_start(&lim, 0);
  EXPECT_EQ(rate_limit(&lim, INT64_MAX), 0);
  rate_limit_start(&lim, 1);
  EXPECT_EQ(rate_limit(&lim, 0), 0);
}
