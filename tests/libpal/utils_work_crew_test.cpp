// Work crew: every job runs exactly once per list, the helpers share the
// work, a stop skips the rest, many short lists in a row neither lose nor
// repeat a job, and a list limited to fewer helpers leaves the others out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "libpal/utils/work_crew.h"

namespace {

TEST(WorkCrew, EveryJobRunsOnceAndHelpersTakePart) {
  work_crew crew(2, "crew");
  ASSERT_EQ(crew.helpers(), 2u);
  std::vector<std::atomic<int>> runs(64);
  std::atomic<bool> helper_ran{false};
  std::atomic<bool> bad_worker{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  crew.run(
      runs.size(),
      [&](size_t i, uint32_t worker) {
        runs[i] += 1;
        if (worker > crew.helpers()) bad_worker = true;
        if (worker != 0) {
          helper_ran = true;
          return;
        }
        // The owner's jobs wait (bounded) until a helper has taken one: a
        // crew whose helpers never work would leave them all to the owner.
        while (!helper_ran && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      [] { return true; });
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_TRUE(helper_ran.load());
  EXPECT_FALSE(bad_worker.load());
}

TEST(WorkCrew, StopSkipsTheRemainingJobs) {
  work_crew crew(1, "crew");
  std::atomic<int> done{0};
  std::atomic<bool> go{true};
  crew.run(
      1000,
      [&](size_t, uint32_t) {
        if (++done == 10) go = false;
      },
      [&] { return go.load(); });
  EXPECT_GE(done.load(), 10);
  EXPECT_LT(done.load(), 1000);
}

TEST(WorkCrew, ManyShortListsAndNoHelpers) {
  for (uint32_t helpers : {0u, 1u, 3u}) {
    work_crew crew(helpers, "crew");
    std::atomic<int64_t> sum{0};
    for (int round = 0; round < 2000; ++round) {
      const size_t n = static_cast<size_t>(round % 5);
      crew.run(n, [&](size_t i, uint32_t) { sum += static_cast<int64_t>(i) + 1; }, [] { return true; });
    }
    // Lists of 0..4 jobs, 400 times each: 400 * (0 + 1 + 3 + 6 + 10).
    EXPECT_EQ(sum.load(), 400 * 20) << helpers;
  }
}

// Lists limited to 0, 1 and all helpers, in turn: a left-out helper takes
// no job of a limited list, yet joins the next unlimited one; every job
// still runs once.
TEST(WorkCrew, LimitedListsLeaveTheOtherHelpersOut) {
  work_crew crew(3, "crew");
  ASSERT_EQ(crew.helpers(), 3u);
  std::atomic<bool> helper_three_ran{false};
  for (int round = 0; round < 300; ++round) {
    const uint32_t limit = round % 3 == 0 ? 0u : round % 3 == 1 ? 1u : UINT32_MAX;
    std::vector<std::atomic<int>> runs(16);
    std::atomic<uint32_t> highest{0};
    crew.run(
        runs.size(),
        [&](size_t i, uint32_t worker) {
          runs[i] += 1;
          uint32_t seen = highest.load();
          while (worker > seen && !highest.compare_exchange_weak(seen, worker)) {
          }
          if (worker == 3) helper_three_ran = true;
          // Slow enough that woken helpers find jobs left.
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        },
        [] { return true; }, limit);
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << round << " " << i;
    if (limit != UINT32_MAX) {
      ASSERT_LE(highest.load(), limit) << round;
    }
  }
  EXPECT_TRUE(helper_three_ran.load());
}

}  // namespace
