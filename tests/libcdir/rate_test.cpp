// The run's rate budget: bytes reported from several threads share one
// limit, and a stop ends a pause at once.
#include "libcdir/cdir_rate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libpal/basic/clock.h"

namespace {

TEST(CdirRate, ThreadsShareOneBudget) {
  cdir_rate rate;
  rate.set_limit(400 * 1024);  // 400 KiB/s
  const int64_t start = os_clock_ms();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&rate] {
      for (int i = 0; i < 25; ++i) rate.pace(4096, [] { return false; });  // 100 KiB each
    });
  }
  for (std::thread& t : threads) t.join();
  const int64_t took = os_clock_ms() - start;
  EXPECT_GE(took, 900);  // 400 KiB in all: one second, not a quarter of it
  EXPECT_LT(took, 3000);
}

TEST(CdirRate, StopEndsThePauseAndNoLimitNeverPauses) {
  cdir_rate rate;
  rate.set_limit(1000);
  std::atomic<bool> stop{false};
  std::thread stopper([&stop] {
    os_sleep_ms(150);
    stop = true;
  });
  const int64_t start = os_clock_ms();
  rate.pace(1000000, [&stop] { return stop.load(); });  // a thousand seconds due
  stopper.join();
  EXPECT_LT(os_clock_ms() - start, 1000);

  cdir_rate unlimited;
  EXPECT_EQ(unlimited.pace(1 << 30, [] { return false; }), 0);
}

}  // namespace
