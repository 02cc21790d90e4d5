// Thread pool: round-robin dealing, per-worker FIFO order, no lost task
// under load, idle waiting and stopping with queued tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libpal/basic/clock.h"
#include "libpal/basic/thread_name.h"
#include "libpal/utils/cpu_count.h"
#include "libpal/utils/thread_pool.h"

namespace {

// Posts small recording tasks to real pools and judges the pool by what the tasks wrote down.
// make_pool puts the pool in a unique_ptr whose deleter calls thread_ctx_exit, so leaving the
// scope stops the workers even when an ASSERT returns early. A task gets a bare pointer to an
// argument the test owns, which must stay in place until the task has run. Tests that inspect
// results therefore post, wait for idle and then read; the one about dropped tasks lets the pool's
// exit take the place of the wait.
struct pool_deleter {
  void operator()(thread_pool* p) const { thread_ctx_exit(p); }
};
using pool_ptr = std::unique_ptr<thread_pool, pool_deleter>;

pool_ptr make_pool(uint32_t workers, const char* name) {
  thread_pool_param p;
  p.workers = workers;
  p.name = name;
  return pool_ptr(thread_pool_init(p));
}

// The worker index from a registered name "<pool>_<index>_<hex>_<tid>".
int worker_index(const std::string& pool_name) {
  // Runs inside the task, so the name is that of the worker executing it.
  const std::string name = os_thread_name_get();
  if (name.rfind(pool_name + "_", 0) != 0) return -1;
  // stoi stops at the first character that is no digit: for pool rr, "rr_2_..." leaves "2_..." and
  // gives 2.
  return std::stoi(name.substr(pool_name.size() + 1));
}

struct dealt {
  std::mutex mu;
  std::vector<std::pair<int, int>> runs;  // (task number, worker index)
};

struct dealt_arg {
  dealt* d;
  int number;
};

void record_worker(void* arg) {
  auto* a = static_cast<dealt_arg*>(arg);
  const int w = worker_index("rr");
  std::lock_guard<std::mutex> g(a->d->mu);
  a->d->runs.emplace_back(a->number, w);
}

TEST(ThreadPool, DealsRoundRobinStartingAtWorkerOne) {
  auto pool = make_pool(4, "rr");
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(thread_pool_size(pool.get()), 4u);
  dealt d;
  std::vector<dealt_arg> args;
  // The vector is filled before the first post, since a push_back that reallocates would move
  // arguments the workers already point to.
  for (int i = 0; i < 8; ++i) args.push_back({&d, i});
  for (auto& a : args) ASSERT_EQ(thead_ctx_create(pool.get(), record_worker, &a), 0);
  // d.runs is read below without its mutex, which only works once no worker can still append to
  // it.
  ASSERT_EQ(thread_pool_wait_idle(pool.get(), 10000), 0);
  ASSERT_EQ(d.runs.size(), 8u);
  // Workers finish in no fixed order, so the runs are sorted back by task number before comparing.
  std::vector<int> worker_of(8, -1);
  for (auto [n, w] : d.runs) worker_of[n] = w;
  const std::vector<int> expected{1, 2, 3, 0, 1, 2, 3, 0};
  EXPECT_EQ(worker_of, expected);
}

TEST(ThreadPool, SingleWorkerTakesEveryTask) {
  // The name has to be "rr", the prefix record_worker looks for; with another one the index would
  // be -1.
  auto pool = make_pool(1, "rr");
  ASSERT_NE(pool, nullptr);
  dealt d;
  std::vector<dealt_arg> args{{&d, 0}, {&d, 1}, {&d, 2}};
  for (auto& a : args) ASSERT_EQ(thead_ctx_create(pool.get(), record_worker, &a), 0);
  ASSERT_EQ(thread_pool_wait_idle(pool.get(), 10000), 0);
  ASSERT_EQ(d.runs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(d.runs[i].first, int(i));  // one queue: posting order
    EXPECT_EQ(d.runs[i].second, 0);
  }
}

TEST(ThreadPool, ZeroWorkersMeansOnePerProcessor) {
  EXPECT_GE(os_cpu_count(), 1u);
  auto pool = make_pool(0, "cpu");
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(thread_pool_size(pool.get()), os_cpu_count());
}

// Every task increments its own slot; each worker checks that the tasks it
// receives come in dealing order.
struct load_state {
  std::vector<std::atomic<int>> hits;
  std::vector<std::atomic<int>> last_seen;  // per worker: last task number run
  std::atomic<int> out_of_order{0};
  // Atomics can't be copied or moved, so both vectors are built at their final size.
  explicit load_state(size_t n, size_t workers) : hits(n), last_seen(workers) {
    // -1 lies below every task number, so a worker's first task doesn't count as out of order.
    for (auto& l : last_seen) l = -1;
  }
};

struct load_arg {
  load_state* s;
  int number;
  int worker;
};

void load_task(void* arg) {
  auto* a = static_cast<load_arg*>(arg);
  a->s->hits[a->number].fetch_add(1);
  // exchange stores this number and returns the one before it in a single step. A previous number
  // equal or higher means a task was repeated or overtaken.
  const int prev = a->s->last_seen[a->worker].exchange(a->number);
  if (prev >= a->number) a->s->out_of_order.fetch_add(1);
}

TEST(ThreadPool, NoTaskIsLostOrReorderedUnderLoad) {
  constexpr int kWorkers = 3, kTasks = 20000;
  auto pool = make_pool(kWorkers, "load");
  ASSERT_NE(pool, nullptr);
  load_state s(kTasks, kWorkers);
  std::vector<load_arg> args(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    // Dealing starts at worker 1, so the worker is predicted from the number: tasks 0, 1, 2 go to
    // 1, 2, 0.
    args[i] = {&s, i, (i + 1) % kWorkers};
    ASSERT_EQ(thead_ctx_create(pool.get(), load_task, &args[i]), 0);
    // Idle phases in between exercise the idle event's reset and signal.
    if (i % 5000 == 4999) {
      ASSERT_EQ(thread_pool_wait_idle(pool.get(), 30000), 0);
    }
  }
  ASSERT_EQ(thread_pool_wait_idle(pool.get(), 30000), 0);
  EXPECT_EQ(thread_pool_pending(pool.get()), 0);
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(s.hits[i].load(), 1) << "task " << i;
  EXPECT_EQ(s.out_of_order.load(), 0);
}

void sleep_task(void* arg) { os_sleep_ms(*static_cast<int*>(arg)); }

TEST(ThreadPool, WaitIdleReportsTimeout) {
  auto pool = make_pool(2, "idle");
  ASSERT_NE(pool, nullptr);
  const int64_t t0 = os_clock_ms();
  EXPECT_EQ(thread_pool_wait_idle(pool.get(), 5000), 0);  // nothing pending: at once
  EXPECT_LT(os_clock_ms() - t0, 2000);
  int ms = 300;
  ASSERT_EQ(thead_ctx_create(pool.get(), sleep_task, &ms), 0);
  // The task sleeps 300 ms, so a 10 ms wait runs out and gives -2. The wait with -1 has no time
  // limit and also keeps ms alive until the task has read it.
  EXPECT_EQ(thread_pool_wait_idle(pool.get(), 10), -2);
  EXPECT_EQ(thread_pool_wait_idle(pool.get(), -1), 0);
  EXPECT_EQ(thread_pool_pending(pool.get()), 0);
}

struct gate_arg {
  std::atomic<int>* ran;
  int sleep_ms;
};

void gated_task(void* arg) {
  auto* a = static_cast<gate_arg*>(arg);
  os_sleep_ms(a->sleep_ms);
  a->ran->fetch_add(1);
}

TEST(ThreadPool, ExitDropsQueuedTasksUnrun) {
  // Both ran and args are declared outside the block, because the running task still uses them
  // while the pool is being stopped.
  std::atomic<int> ran{0};
  std::vector<gate_arg> args(6, gate_arg{&ran, 0});
  args[0].sleep_ms = 200;
  {
    auto pool = make_pool(1, "drop");
    ASSERT_NE(pool, nullptr);
    for (auto& a : args) ASSERT_EQ(thead_ctx_create(pool.get(), gated_task, &a), 0);
    os_sleep_ms(50);  // the first task is running, the others are queued
  }
  // The count is 1, not 0: the exit at the end of the block let the running task finish and
  // dropped the five behind it.
  EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPool, NullArgumentsFail) {
  EXPECT_EQ(thead_ctx_create(nullptr, sleep_task, nullptr), -1);
  EXPECT_EQ(thread_pool_wait_idle(nullptr, 0), -1);
  thread_ctx_exit(nullptr);
}

}  // namespace
