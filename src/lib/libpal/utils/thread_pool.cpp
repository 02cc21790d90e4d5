// Thread pool workers, round-robin dealing and idle waiting.
#include "libpal/utils/thread_pool.h"

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libpal/basic/clock.h"
#include "libpal/comm/pcond.h"
#include "libpal/comm/queue.h"
#include "libpal/comm/thread.h"
#include "libpal/utils/cpu_count.h"
#include "liblog/log2.h"

namespace {

struct pool_task {
  thread_pool_func func;
  void* arg;
};

void drop_task(void*, void* item) { delete static_cast<pool_task*>(item); }

}  // namespace

struct pool_worker {
  thread_pool* pool = nullptr;
  std::string name;
  std::atomic<bool> running{true};
  std::atomic<int32_t> pending{0};  // tasks queued and not finished
  queue* q = nullptr;
  os_thread* thread = nullptr;
};

struct thread_pool {
  uint32_t count = 0;
  std::atomic<uint32_t> dispatch{0};
  std::vector<std::unique_ptr<pool_worker>> workers;
  pcond* idle = nullptr;  // auto-reset; signalled by a worker that finds the pool idle

  bool busy() const {
    for (const auto& w : workers)
      if (w->pending.load() != 0) return true;
    return false;
  }
};

namespace {

void* thread_pool_worker(void* arg) {
  auto* w = static_cast<pool_worker*>(arg);
  LOG2(LOG2_VERB, "pal", "==>\n");
  while (w->running.load()) {
    auto* task = static_cast<pool_task*>(queue_pop_wait(w->q, 0));
    if (task == nullptr) {
      if (!w->pool->busy()) pcond_signal(w->pool->idle);
      // Sleeps until a task or the stop mark (a task without procedure) comes.
      task = static_cast<pool_task*>(queue_pop_wait(w->q, -1));
      if (task == nullptr) continue;
    }
    if (task->func == nullptr) {
      delete task;
      continue;
    }
    task->func(task->arg);
    w->pending.fetch_sub(1);
    delete task;
  }
  LOG2(LOG2_VERB, "pal", "<==\n");
  return nullptr;
}

// Stops one worker and frees its queue. False when its thread could not be
// stopped and still uses the pool (the pool must then be kept).
bool stop_worker(pool_worker* w) {
  LOG2(LOG2_VERB, "pal", "[%s]\n", w->name.c_str());
  w->running.store(false);
  if (w->thread != nullptr) {
    // Wakes the worker if it sleeps on its empty queue.
    auto* mark = new pool_task{nullptr, nullptr};
    if (queue_push_wait(w->q, mark, 0) != 0) delete mark;
    const int ret = os_thread_wait_kill_exit(w->thread, 1000, nullptr);
    w->thread = nullptr;
    if (ret != 0) LOG2(LOG2_DBG, "pal", "os_thread_wait_kill_exit [%s] ret=%d\n", w->name.c_str(), ret);
    if (ret == -3) return false;
  }
  queue_close(w->q);
  w->q = nullptr;
  return true;
}

}  // namespace

thread_pool* thread_pool_init(const thread_pool_param& params) {
  auto pool = std::make_unique<thread_pool>();
  pool->count = params.workers != 0 ? params.workers : os_cpu_count();
  pool->idle = pcond_new();
  if (pool->idle == nullptr) return nullptr;
  try {
    pool->workers.reserve(pool->count);
  } catch (const std::bad_alloc&) {
    LOG2(LOG2_ERR, "pal", "malloc workq failed!\n");
    pcond_free(pool->idle);
    return nullptr;
  }
  const char* name = params.name != nullptr ? params.name : "pool";
  // Every worker record exists before the first thread starts: a running
  // worker looks at all of them (busy()).
  for (uint32_t i = 0; i < pool->count; ++i) {
    auto w = std::make_unique<pool_worker>();
    w->pool = pool.get();
    w->name = std::string(name) + "_" + std::to_string(i);
    queue_param qp;
    qp.free_proc = drop_task;
    w->q = queue_create(qp);
    if (w->q == nullptr) {
      thread_ctx_exit(pool.release());
      return nullptr;
    }
    pool->workers.push_back(std::move(w));
  }
  for (auto& w : pool->workers) {
    w->thread = os_thread_init2(w->name.c_str(), thread_pool_worker, w.get(), params.stack_size,
                                params.thread_options);
    if (w->thread == nullptr) {
      thread_ctx_exit(pool.release());
      return nullptr;
    }
  }
  return pool.release();
}

int thead_ctx_create(thread_pool* pool, thread_pool_func func, void* arg) {
  if (pool == nullptr || func == nullptr || pool->workers.empty()) return -1;
  if (!pool->busy()) pcond_reset(pool->idle);
  const uint32_t n = pool->dispatch.fetch_add(1) + 1;
  pool_worker* w = pool->workers[n % pool->workers.size()].get();
  auto task = std::make_unique<pool_task>(pool_task{func, arg});
  // Counted before the push so that the worker never sees a finished task
  // that is not yet counted.
  w->pending.fetch_add(1);
  if (queue_push_wait(w->q, task.get(), 0) != 0) {
    w->pending.fetch_sub(1);
    LOG2(LOG2_ERR, "pal", "Failed to push task to queue");
    return -1;
  }
  task.release();
  return 0;
}

int thread_pool_wait_idle(thread_pool* pool, int64_t ms) {
  if (pool == nullptr) return -1;
  if (!pool->busy()) return 0;
  const int64_t start = os_clock_ms();
  pcond_wait(pool->idle, ms);
  while (pool->busy()) {
    if (ms >= 0 && os_clock_ms() - start >= ms) return -2;
    pcond_wait(pool->idle, 1);
  }
  return 0;
}

uint32_t thread_pool_size(const thread_pool* pool) { return pool != nullptr ? pool->count : 0; }

int32_t thread_pool_pending(const thread_pool* pool) {
  int32_t n = 0;
  if (pool != nullptr)
    for (const auto& w : pool->workers) n += w->pending.load();
  return n;
}

void thread_ctx_exit(thread_pool* pool) {
  if (pool == nullptr) return;
  bool all_stopped = true;
  for (auto& w : pool->workers) all_stopped = stop_worker(w.get()) && all_stopped;
  // A worker that could not be stopped still reads the pool: it is left
  // allocated rather than freed under the running thread.
  if (!all_stopped) return;
  pcond_free(pool->idle);
  delete pool;
}
