// Timer: one-shot and periodic tasks, kill, ownership of init and post
// tasks, due order, waking for an earlier task, clearing and the slow-call
// warning. Bounds are generous: only order and counts are asserted.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libpal/basic/clock.h"
#include "libpal/utils/timer.h"
#include "libpal/utils/timer_heap.h"
#include "libpal/utils/timer_task.h"
#include "common/log_capture.h"

namespace {

// Drives real timers and checks what their callbacks recorded. A task comes either from the post
// functions, after which the timer alone owns it, or from pl_timer_task_init, whose caller keeps
// the pointer and gives it back with pl_timer_task_exit. The callback receives a context with the
// task's name, a killed flag and the arg, here a calls object that collects entries under a mutex
// while the test polls its counter. Sleeps after a poll leave time for calls that must not come.
// The last test uses timer_heap directly, without a timer.
struct timer_deleter {
  void operator()(pl_timer* t) const { pl_timer_exit(t); }
};
using timer_ptr = std::unique_ptr<pl_timer, timer_deleter>;

timer_ptr make_timer(int64_t slow_ms = 0) {
  pl_timer_param p;
  p.slow_ms = slow_ms;
  return timer_ptr(pl_timer_init(p));
}

// Records every call: the task name and the killed flag.
struct calls {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;
  std::atomic<int> n{0};

  void add(pl_timer_cb_ctx* ctx) {
    std::lock_guard<std::mutex> g(mu);
    seen.emplace_back(ctx->name, ctx->killed);
    // Counted after the entry is stored and under the same lock, so a test that has seen n reach 3
    // finds at least three entries in a snapshot.
    n.fetch_add(1);
  }
  std::vector<std::pair<std::string, bool>> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    // Returns a copy, so the caller can walk it without the lock while further calls arrive.
    return seen;
  }
};

void on_fire(pl_timer_cb_ctx* ctx) { static_cast<calls*>(ctx->arg)->add(ctx); }

// Polls until `pred` holds or 10 s pass.
template <class Pred>
bool eventually(Pred pred) {
  const int64_t end = os_clock_ms() + 10000;
  while (!pred()) {
    // The deadline is checked only after the predicate has failed, so a condition that holds at
    // the last moment still counts.
    if (os_clock_ms() > end) return false;
    os_sleep_ms(2);
  }
  return true;
}

TEST(Timer, PostTaskFiresOnceAndIsFreed) {
  auto timer = make_timer();
  ASSERT_NE(timer, nullptr);
  calls c;
  ASSERT_NE(pl_timer_task_post(timer.get(), "once", 20, false, on_fire, &c), nullptr);
  ASSERT_TRUE(eventually([&] { return c.n.load() == 1; }));
  // Five times the delay of 20 ms, enough for a wrongly repeated call to show.
  os_sleep_ms(100);
  EXPECT_EQ(c.n.load(), 1);
  EXPECT_EQ(pl_timer_count(timer.get()), 0u);
  auto seen = c.snapshot();
  EXPECT_EQ(seen[0], std::make_pair(std::string("once"), false));
}

TEST(Timer, FiresInDueOrder) {
  auto timer = make_timer();
  ASSERT_NE(timer, nullptr);
  calls c;
  // Posted as c, a, b, so that neither posting order nor its reverse would pass for due order.
  pl_timer_task_post_after(timer.get(), "c", 300, 0, false, on_fire, &c);
  pl_timer_task_post_after(timer.get(), "a", 100, 0, false, on_fire, &c);
  pl_timer_task_post_after(timer.get(), "b", 200, 0, false, on_fire, &c);
  ASSERT_TRUE(eventually([&] { return c.n.load() == 3; }));
  auto seen = c.snapshot();
  EXPECT_EQ(seen[0].first, "a");
  EXPECT_EQ(seen[1].first, "b");
  EXPECT_EQ(seen[2].first, "c");
}

TEST(Timer, PeriodicTaskRepeatsUntilKilled) {
  auto timer = make_timer();
  ASSERT_NE(timer, nullptr);
  calls c;
  pl_timer_task* t = pl_timer_task_init(timer.get(), "tick", 20, true, on_fire, &c);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(eventually([&] { return c.n.load() >= 3; }));
  ASSERT_EQ(pl_timer_task_kill(timer.get(), t), 0);
  // A killed task gets one last call with the flag set. It may come after the kill function has
  // returned, so the test waits for it before taking the count that must no longer change.
  ASSERT_TRUE(eventually([&] {
    auto s = c.snapshot();
    return !s.empty() && s.back().second;
  }));
  const int after_kill = c.n.load();
  os_sleep_ms(150);
  EXPECT_EQ(c.n.load(), after_kill);
  auto seen = c.snapshot();
  // Only the final entry may carry the flag. Writing i + 1 < size instead of i < size - 1 keeps an
  // empty list from wrapping the unsigned size.
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_FALSE(seen[i].second) << i;
  EXPECT_EQ(pl_timer_count(timer.get()), 0u);
  // The creator still holds the task after its last call.
  EXPECT_EQ(pl_timer_task_exit(timer.get(), t), 0);
}

TEST(Timer, InitTaskStaysValidUntilExit) {
  auto timer = make_timer();
  ASSERT_NE(timer, nullptr);
  calls c;
  pl_timer_task* t = pl_timer_task_init(timer.get(), "held", 10, false, on_fire, &c);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(eventually([&] { return c.n.load() == 1; }));
  // Fired and out of the heap, but still the creator's.
  EXPECT_EQ(std::string(t->name), "held");
  // Of the two reference flags only PL_TIMER_REF_ONE is left after the call. It stands for the
  // creator's hold and keeps t readable until the exit below.
  EXPECT_EQ(t->flags & (PL_TIMER_REF_ONE | PL_TIMER_REF_TWO), uint32_t(PL_TIMER_REF_ONE));
  EXPECT_EQ(pl_timer_task_exit(timer.get(), t), 0);
  EXPECT_EQ(pl_timer_task_exit(timer.get(), t), -1);  // no longer known
}

TEST(Timer, LettingGoOfAPendingTaskCancelsIt) {
  auto timer = make_timer();
  ASSERT_NE(timer, nullptr);
  calls c;
  pl_timer_task* periodic = pl_timer_task_init(timer.get(), "p", 10, true, on_fire, &c);
  pl_timer_task* later = pl_timer_task_init(timer.get(), "l", 100, false, on_fire, &c);
  // Waiting for the periodic task proves the timer is running; the later task, due at 100 ms, is
  // normally still pending then.
  ASSERT_TRUE(eventually([&] { return c.n.load() >= 1; }));
  ASSERT_EQ(pl_timer_task_exit(timer.get(), later), 0);
  ASSERT_EQ(pl_timer_task_exit(timer.get(), periodic), 0);
  const int n = c.n.load();
  // Long enough to pass the later task's due time and some 25 periods of the other one.
  os_sleep_ms(250);
  EXPECT_LE(c.n.load(), n + 1);  // at most a call already under way
  for (auto& s : c.snapshot()) EXPECT_EQ(s.first, "p");
  // Polled rather than read once, since a task that was let go may leave the timer a little after
  // the exit call.
  EXPECT_TRUE(eventually([&] { return pl_timer_count(timer.get()) == 0; }));
}

TEST(Timer, EarlierTaskWakesTheThread) {
  auto timer = make_timer();
  ASSERT_NE(timer, nullptr);
  calls c;
  ASSERT_NE(pl_timer_task_post(timer.get(), "far", 60000, false, on_fire, &c), nullptr);
  os_sleep_ms(20);  // the thread now sleeps towards the far task
  const int64_t t0 = os_clock_ms();
  ASSERT_NE(pl_timer_task_post(timer.get(), "near", 10, false, on_fire, &c), nullptr);
  ASSERT_TRUE(eventually([&] { return c.n.load() == 1; }));
  // Had the new task not woken the thread, it would have slept on for about 60 s and the poll
  // above would have given up after 10 s.
  EXPECT_LT(os_clock_ms() - t0, 5000);
  EXPECT_EQ(c.snapshot()[0].first, "near");
}

TEST(Timer, ClearDropsEveryTaskUnrun) {
  auto timer = make_timer();
  ASSERT_NE(timer, nullptr);
  calls c;
  for (int i = 0; i < 5; ++i) pl_timer_task_post(timer.get(), "x", 200, false, on_fire, &c);
  // The 200 ms delay keeps the first task from firing before all five are posted and counted.
  EXPECT_EQ(pl_timer_count(timer.get()), 5u);
  pl_timer_clear(timer.get());
  EXPECT_EQ(pl_timer_count(timer.get()), 0u);
  // Waits beyond the original due time, so a task that survived the clearing would have been
  // called.
  os_sleep_ms(300);
  EXPECT_EQ(c.n.load(), 0);
  // Still usable.
  pl_timer_task_post(timer.get(), "y", 1, false, on_fire, &c);
  EXPECT_TRUE(eventually([&] { return c.n.load() == 1; }));
}

TEST(Timer, ExitFreesPendingTasksUnrun) {
  // Declared outside the block so that the count can be read after the timer is gone.
  calls c;
  {
    auto timer = make_timer();
    ASSERT_NE(timer, nullptr);
    pl_timer_task_post(timer.get(), "post", 60000, true, on_fire, &c);
    // The returned pointer is dropped on purpose: the creator never lets go of this task, and
    // ending the timer has to deal with it as well.
    pl_timer_task_init(timer.get(), "init", 60000, false, on_fire, &c);
  }
  EXPECT_EQ(c.n.load(), 0);
}

void slow_task(pl_timer_cb_ctx* ctx) {
  // Sleeps before recording, so the counter moves only once the slow part is over.
  os_sleep_ms(120);
  static_cast<calls*>(ctx->arg)->add(ctx);
}

TEST(Timer, SlowCallIsReportedOnce) {
  log_capture logs;
  calls c;
  {
    // The 60 ms threshold lies between the two callbacks: slow_task takes at least 120 ms, on_fire
    // next to nothing.
    auto timer = make_timer(60);
    ASSERT_NE(timer, nullptr);
    pl_timer_task_post(timer.get(), "sluggish", 1, false, slow_task, &c);
    pl_timer_task_post(timer.get(), "quick", 1, false, on_fire, &c);
    ASSERT_TRUE(eventually([&] { return c.n.load() == 2; }));
  }
  // Checked after the block has ended the timer. A call's duration is known only when it returns,
  // so the warning can come slightly after the counter has reached 2.
  EXPECT_EQ(logs.count("timer:[sluggish] call func time="), 1);
  EXPECT_EQ(logs.count("timer:[quick]"), 0);
}

TEST(Timer, NeverWarnsWithThresholdMinusOne) {
  log_capture logs;
  calls c;
  {
    // The same slow callback as above, but -1 turns the warning off instead of acting as a very
    // low threshold.
    auto timer = make_timer(-1);
    ASSERT_NE(timer, nullptr);
    pl_timer_task_post(timer.get(), "sluggish", 1, false, slow_task, &c);
    ASSERT_TRUE(eventually([&] { return c.n.load() == 1; }));
  }
  EXPECT_EQ(logs.count("call func time="), 0);
}

TEST(Timer, FailedChecks) {
  log_capture logs;
  EXPECT_EQ(pl_timer_task_init(nullptr, "x", 1, false, on_fire, nullptr), nullptr);
  // The log line quotes the whole failed condition, so rewording the check in the timer breaks
  // this comparison.
  EXPECT_EQ(logs.count("expr[timer && timer->pool && timer->heap && func]: chk_assert failed"), 1);
  auto timer = make_timer();
  EXPECT_EQ(pl_timer_task_post(timer.get(), "x", 1, false, nullptr, nullptr), nullptr);
  EXPECT_EQ(pl_timer_task_exit(timer.get(), nullptr), -1);
  EXPECT_EQ(logs.count("expr[timer && timer->pool && timer_task]: chk_assert failed"), 1);
  EXPECT_EQ(pl_timer_task_init_at(timer.get(), "x", 0, 0x10000000, true, true, on_fire, nullptr), nullptr);
}

TEST(TimerHeap, OrdersByDueAndGrowsByTheRule) {
  // Sized once and never grown, because the heap holds pointers to the elements.
  std::vector<pl_timer_task> tasks(3000);
  timer_heap h;
  std::vector<size_t> slots;
  for (size_t i = 0; i < tasks.size(); ++i) {
    // 7919 and 3000 share no factor, so each due value from 0 to 2999 occurs once, in scattered
    // order: 0, 1919, 838 and so on.
    tasks[i].due = int64_t((i * 7919) % tasks.size());  // a permutation
    ASSERT_TRUE(h.push(&tasks[i]));
    // Notes the capacity only when it changes, which turns 3000 pushes into a short list of growth
    // steps.
    if (slots.empty() || slots.back() != h.slots()) slots.push_back(h.slots());
  }
  // The capacity doubles up to 2048; the next step adds 1024 instead, giving 3072, which is enough
  // for 3000 tasks.
  const std::vector<size_t> expected{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3072};
  EXPECT_EQ(slots, expected);
  // Task 10 has due 79190 % 3000 = 1190, so it is taken out from among the others, not from the
  // top. A second removal finds nothing and returns false.
  ASSERT_TRUE(h.remove(&tasks[10]));
  EXPECT_FALSE(h.remove(&tasks[10]));
  // Starts below the smallest due value, 0, so the first comparison holds.
  int64_t last = -1;
  size_t n = 0;
  // top gives null once the heap is empty, which ends the loop.
  while (pl_timer_task* t = h.top()) {
    EXPECT_GE(t->due, last);
    last = t->due;
    h.pop();
    ++n;
  }
  EXPECT_EQ(n, tasks.size() - 1);
}

}  // namespace
