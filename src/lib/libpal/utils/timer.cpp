// Timer thread, task heap and task ownership.
#include "libpal/utils/timer.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "libpal/basic/clock.h"
#include "libpal/comm/pcond.h"
#include "libpal/comm/thread.h"
#include "libpal/err/check.h"
#include "libpal/memory/lbuf.h"
#include "libpal/utils/timer_heap.h"
#include "libpal/utils/timer_task.h"
#include "liblog/log2.h"

// Runs callbacks at set times on one thread. Adding a task takes it from the pool and pushes it on
// the heap; the thread alternates pl_timer_delay, which sleeps until the top task is due or the
// event is signalled, with pl_timer_spak, which pops a due task and calls its function outside the
// lock. The owner bits in a task's flags count its holders, the heap and possibly the creator, and
// the last to let go frees it.
struct pl_timer {
  std::atomic<int32_t> stop{0};
  std::mutex lock;
  lbuf* pool = nullptr;                // tasks and their names; guarded by `lock`
  std::unique_ptr<timer_heap> heap;    // guarded by `lock`
  pcond* event = nullptr;              // new earlier task, kill or stop
  os_thread* hthread = nullptr;
  // Callbacks that take at least this long are logged; -1 turns the check off.
  int64_t slow_ms = 3000;

  ~pl_timer() {
    lbuf_exit(pool);
    pcond_free(event);
  }
};

namespace {

constexpr uint32_t kOwners = PL_TIMER_REF_ONE | PL_TIMER_REF_TWO;

// The caller holds the lock, since the pool does no locking itself. The name goes first because it
// is reached through `t`.
void free_task(pl_timer* timer, pl_timer_task* t) {
  lbuf_free(timer->pool, t->name);
  lbuf_free(timer->pool, t);
}

// True when `t` is a live task of this timer. Called under the lock.
bool known_task(pl_timer* timer, const pl_timer_task* t) {
  // Compares addresses only, so a pointer to a task already freed is never followed.
  for (void* b = lbuf_iter_next(timer->pool, nullptr); b != nullptr; b = lbuf_iter_next(timer->pool, b))
    if (b == t) return true;
  return false;
}

// One holder lets go; the task is freed when it was the last one.
void release_hold(pl_timer* timer, pl_timer_task* t) {
  // No holder left means one release too many; going on would free the task twice.
  if ((t->flags & kOwners) == 0) {
    LOG2(LOG2_ERR, "pal", "expr[%s]: assert failed\n", "timer_task->refn");
    abort();
  }
  if ((t->flags & kOwners) == PL_TIMER_REF_ONE) {
    free_task(timer, t);
    return;
  }
  // A one-shot from pl_timer_task_init starts with two holds; firing leaves one, and the creator's
  // pl_timer_task_exit then frees it.
  t->flags = (t->flags - PL_TIMER_REF_ONE) & ~PL_TIMER_PERIODIC;
}

// Waits until the earliest task is due, a new task is added or the timer
// stops.
void pl_timer_delay(pl_timer* timer) {
  // Stays -1, a wait without limit, while the heap is empty.
  int64_t wait = -1;
  {
    std::lock_guard<std::mutex> g(timer->lock);
    if (const pl_timer_task* top = timer->heap->top()) {
      const int64_t left = top->due - os_clock_ms();
      // The clamp matters: a task overdue by 1 ms gives left = -1, which would otherwise mean
      // waiting without limit.
      wait = left > 0 ? left : 0;
    }
  }
  // Waits without the lock, since those who add or kill a task need it before they can signal.
  if (wait != 0) pcond_wait(timer->event, wait);
}

// Fires the earliest task when it is due.
void pl_timer_spak(pl_timer* timer) {
  // The call needs these copies: the task may be freed by release_hold below, or by another thread
  // once the lock is released.
  pl_timer_func func = nullptr;
  pl_timer_cb_ctx ctx{};
  std::string name;
  {
    std::lock_guard<std::mutex> g(timer->lock);
    pl_timer_task* t = timer->heap->top();
    const int64_t now = os_clock_ms();
    // A wake-up does not prove that a task is due: the signal may announce a new task that is
    // still in the future.
    if (t == nullptr || t->due > now) return;
    timer->heap->pop();
    func = t->func;
    name = t->name;
    ctx.killed = (t->flags & PL_TIMER_KILLED) != 0;
    ctx.arg = t->arg;
    if ((t->flags & PL_TIMER_PERIODIC) != 0) {
      // Counted from now and not from the old due time, so late runs are not caught up: due 1000,
      // period 100, fired at 1030 gives 1130.
      t->due = now + (t->flags & PL_TIMER_PERIOD_MASK);
      if (!timer->heap->push(t)) release_hold(timer, t);  // cannot fail: a slot was just freed
    } else {
      release_hold(timer, t);
    }
  }
  // pl_timer_task_exit cleared the function while the task was still queued; its hold is already
  // released above, so nothing is left to do.
  if (func == nullptr) return;
  ctx.name = name.c_str();
  const int64_t start = os_clock_ms();
  // The lock is not recursive, so it must be free here for the callback to add, kill or end tasks.
  func(&ctx);
  const int64_t took = os_clock_ms() - start;
  if (timer->slow_ms != -1 && took >= timer->slow_ms)
    LOG2(LOG2_WARN, "pal", "timer:[%s] call func time=%lld ms", name.c_str(), static_cast<long long>(took));
}

void* pl_timer_loop_thread(void* arg) {
  auto* timer = static_cast<pl_timer*>(arg);
  LOG2(LOG2_DBG, "pal", "==>");
  // After a stop the pass under way may still fire one due task; the others stay uncalled.
  while (timer->stop.load() == 0) {
    pl_timer_delay(timer);
    pl_timer_spak(timer);
  }
  LOG2(LOG2_DBG, "pal", "<==");
  return nullptr;
}

}  // namespace

pl_timer* pl_timer_init(const pl_timer_param& params) {
  auto timer = std::make_unique<pl_timer>();
  timer->event = pcond_new();
  PL_ASSERT(timer->event!=NULL);
  timer->slow_ms = params.slow_ms == 0 ? 3000 : params.slow_ms;
  lbuf_param lp;
  lp.item_size = sizeof(pl_timer_task);
  lp.caller_locks = true;  // every call is made under timer->lock
  timer->pool = lbuf_init(lp);
  PL_CHK_ASSERT(timer->pool, nullptr);
  timer->heap = std::make_unique<timer_heap>();
  PL_CHK_ASSERT(timer->heap, nullptr);
  // The thread starts last because it uses the event and the heap at once. A failed check before
  // this destroys the partly built timer through the unique_ptr.
  timer->hthread = os_thread_init2(params.name != nullptr ? params.name : "timer", pl_timer_loop_thread,
                                   timer.get(), params.stack_size, params.thread_options);
  PL_CHK_ASSERT(timer->hthread, nullptr);
  return timer.release();
}

pl_timer_task* pl_timer_task_init_at(pl_timer* timer, const char* name, int64_t due, uint32_t period,
                                     bool periodic, bool post, pl_timer_func func, void* arg) {
  PL_CHK_ASSERT(timer && timer->pool && timer->heap && func, nullptr);
  PL_CHK_ASSERT(!timer->stop, nullptr);
  // The period shares `flags` with the flag bits, so a larger value would spill into them.
  PL_CHK_ASSERT(period <= PL_TIMER_PERIOD_MASK, nullptr);
  int64_t former = INT64_MAX;
  pl_timer_task* t = nullptr;
  {
    std::lock_guard<std::mutex> g(timer->lock);
    t = static_cast<pl_timer_task*>(lbuf_slab_malloc0(timer->pool));
    if (t == nullptr) return nullptr;
    t->name = lbuf_strdup(timer->pool, name != nullptr ? name : "");
    if (t->name == nullptr) {
      lbuf_free(timer->pool, t);
      return nullptr;
    }
    // Read before the push, after which the top could be the new task itself. An empty heap leaves
    // INT64_MAX, so the first task signals.
    if (const pl_timer_task* top = timer->heap->top()) former = top->due;
    t->func = func;
    t->arg = arg;
    t->due = due;
    // A posted task is held by the heap alone; otherwise the creator has a second hold.
    t->flags = period | (periodic ? uint32_t(PL_TIMER_PERIODIC) : 0u) |
               (post ? uint32_t(PL_TIMER_REF_ONE) : uint32_t(PL_TIMER_REF_TWO));
    if (!timer->heap->push(t)) {
      LOG2(LOG2_ERR, "pal", "expr[%s]: chk_assert failed\n", "heap_push");
      free_task(timer, t);
      return nullptr;
    }
  }
  // Only a task earlier than the former top shortens the sleep: with the top due at 5000, one due
  // at 7000 needs no signal.
  if (due < former) pcond_signal(timer->event);
  return t;
}

// The first run comes one period from now. The caller's hold lasts until pl_timer_task_exit, even
// after a one-shot has fired.
pl_timer_task* pl_timer_task_init(pl_timer* timer, const char* name, uint32_t period_ms, bool periodic,
                                  pl_timer_func func, void* arg) {
  return pl_timer_task_init_at(timer, name, os_clock_ms() + period_ms, period_ms, periodic, false, func, arg);
}

// With delay 50 and period 200 the runs come about 50, 250 and 450 ms from now.
pl_timer_task* pl_timer_task_init_after(pl_timer* timer, const char* name, uint32_t delay_ms,
                                        uint32_t period_ms, bool periodic, pl_timer_func func, void* arg) {
  return pl_timer_task_init_at(timer, name, os_clock_ms() + delay_ms, period_ms, periodic, false, func, arg);
}

// The caller has no hold: a one-shot is freed as it fires, and the returned pointer is good only
// until then.
pl_timer_task* pl_timer_task_post(pl_timer* timer, const char* name, uint32_t period_ms, bool periodic,
                                  pl_timer_func func, void* arg) {
  return pl_timer_task_init_at(timer, name, os_clock_ms() + period_ms, period_ms, periodic, true, func, arg);
}

pl_timer_task* pl_timer_task_post_after(pl_timer* timer, const char* name, uint32_t delay_ms,
                                        uint32_t period_ms, bool periodic, pl_timer_func func, void* arg) {
  return pl_timer_task_init_at(timer, name, os_clock_ms() + delay_ms, period_ms, periodic, true, func, arg);
}

int pl_timer_task_exit(pl_timer* timer, pl_timer_task* timer_task) {
  PL_CHK_ASSERT(timer && timer->pool && timer_task, -1);
  std::lock_guard<std::mutex> g(timer->lock);
  PL_CHK_ASSERT(known_task(timer, timer_task), -1);
  if ((timer_task->flags & PL_TIMER_REF_TWO) != 0) {
    // Still in the heap: the timer frees it when it comes due.
    timer_task->func = nullptr;
    timer_task->arg = nullptr;
    // Without clearing the periodic flag, pl_timer_spak would push the task back each time and
    // never free it.
    timer_task->flags = (timer_task->flags - PL_TIMER_REF_ONE) & ~PL_TIMER_PERIODIC;
    return 0;
  }
  // One hold is left: a one-shot that has fired and is no longer in the heap, or a posted task
  // still queued. The result of the removal therefore does not matter.
  timer->heap->remove(timer_task);
  free_task(timer, timer_task);
  return 0;
}

int pl_timer_task_kill(pl_timer* timer, pl_timer_task* timer_task) {
  PL_CHK_ASSERT(timer && timer->pool && timer_task, -1);
  {
    std::lock_guard<std::mutex> g(timer->lock);
    PL_CHK_ASSERT(known_task(timer, timer_task), -1);
    if ((timer_task->flags & kOwners) == 0) return -1;
    // Fails for a one-shot that has already fired, as it is no longer queued. The task is taken
    // out and pushed again because the heap is ordered by `due`, which changes in between.
    const int ret = timer->heap->remove(timer_task) ? 0 : -1;
    PL_CHK_ASSERT(ret == 0, -1);
    // The timer thread makes one last call with ctx.killed set. A creator's hold remains and still
    // has to be ended with pl_timer_task_exit.
    timer_task->flags = (timer_task->flags & ~PL_TIMER_PERIODIC) | PL_TIMER_KILLED;
    timer_task->due = os_clock_ms();
    timer->heap->push(timer_task);  // cannot fail: its slot was just freed
  }
  pcond_signal(timer->event);
  return 0;
}

void pl_timer_clear(pl_timer* handle) {
  PL_CHK_ASSERT(handle, );
  std::lock_guard<std::mutex> g(handle->lock);
  // The heap is emptied first, under the same lock, so that it never points to freed tasks. No
  // callback runs for them, and handles kept by creators become invalid.
  handle->heap->clear();
  lbuf_free_all(handle->pool);
}

size_t pl_timer_count(pl_timer* handle) {
  PL_CHK_ASSERT(handle, 0);
  std::lock_guard<std::mutex> g(handle->lock);
  // Counts queued tasks: a fired one-shot whose creator still holds it is left out, while a task
  // ended early counts until it comes due.
  return handle->heap->size();
}

void pl_timer_exit(pl_timer* handle) {
  if (handle == nullptr) return;
  // Set before the signal; the other way round the thread could wake, see no stop and go back to
  // sleep.
  handle->stop.fetch_add(1);
  pcond_signal(handle->event);
  const int ret = os_thread_wait_kill_exit(handle->hthread, 2000, nullptr);
  handle->hthread = nullptr;
  if (ret != 0) LOG2(LOG2_ERR, "pal", "os_thead_wait failed ret=%d\n", ret);
  // A thread that could not be stopped still uses the timer: keep it.
  if (ret == -3) return;
  delete handle;
}
