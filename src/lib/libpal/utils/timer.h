// Timer: one thread that fires tasks at their due time (monotonic clock,
// ms), in due order, from a binary min-heap. Tasks may be one-shot or
// periodic, and a task function that runs at least the slow-call threshold
// is reported with a warning.
//
// Ownership:
// - pl_timer_init gives a timer freed with pl_timer_exit, which stops the
//   thread and frees every task still held (unrun).
// - A task made with an `init` call is held by its creator and by the timer:
//   the creator must let go with pl_timer_task_exit (the pointer stays valid
//   until then, even after the task fired).
// - A task made with a `post` call belongs to the timer: the returned
//   pointer may only be passed to pl_timer_task_kill while the task has not
//   fired yet.
//
// Threads: every call from any thread except pl_timer_exit (not from a task
// function). Task functions run on the timer thread, one at a time, outside
// the timer's lock; they may add, kill and let go of tasks.
#pragma once
#include <cstddef>
#include <cstdint>

struct pl_timer;
struct pl_timer_task;

// Task flag bits; the low 28 bits hold the period in ms.
enum : uint32_t {
  PL_TIMER_PERIOD_MASK = 0x0FFFFFFF,
  PL_TIMER_PERIODIC = 0x10000000,
  PL_TIMER_KILLED = 0x20000000,
  PL_TIMER_REF_ONE = 0x40000000,  // one holder (a posted task: the timer)
  PL_TIMER_REF_TWO = 0x80000000,  // two holders (an `init` task: creator and timer)
};

// What a task function receives.
struct pl_timer_cb_ctx {
  const char* name;  // the task's name (valid during the call)
  bool killed;       // this is the last call, made by pl_timer_task_kill
  void* arg;         // the owner's argument
};

using pl_timer_func = void (*)(pl_timer_cb_ctx* ctx);

struct pl_timer_param {
  const char* name = "timer";   // name of the timer thread
  int64_t slow_ms = 0;          // slow-call threshold; 0: 3000; -1: never warn
  size_t stack_size = 0;        // handed to os_thread_init2
  uint32_t thread_options = 0;  // handed to os_thread_init2
};

// A running timer, or null when its task pool, heap or thread could not be
// created (logged as a failed "timer->pool", "timer->heap" or
// "timer->hthread" check).
pl_timer* pl_timer_init(const pl_timer_param& params);

// Adds a task due at `due` (ms of os_clock_ms) with `period` ms (at most
// PL_TIMER_PERIOD_MASK), repeating when `periodic`; `post` makes it
// timer-owned. The task, or null after a failed check (null timer or func, a
// stopping timer, a period too large, a full heap).
pl_timer_task* pl_timer_task_init_at(pl_timer* timer, const char* name, int64_t due, uint32_t period,
                                     bool periodic, bool post, pl_timer_func func, void* arg);
// Due in `period_ms`; creator-held.
pl_timer_task* pl_timer_task_init(pl_timer* timer, const char* name, uint32_t period_ms, bool periodic,
                                  pl_timer_func func, void* arg);
// Due in `delay_ms`, then every `period_ms` when periodic; creator-held.
pl_timer_task* pl_timer_task_init_after(pl_timer* timer, const char* name, uint32_t delay_ms,
                                        uint32_t period_ms, bool periodic, pl_timer_func func, void* arg);
// The same two, timer-owned.
pl_timer_task* pl_timer_task_post(pl_timer* timer, const char* name, uint32_t period_ms, bool periodic,
                                  pl_timer_func func, void* arg);
pl_timer_task* pl_timer_task_post_after(pl_timer* timer, const char* name, uint32_t delay_ms,
                                        uint32_t period_ms, bool periodic, pl_timer_func func, void* arg);

// The creator lets go of an `init` task: it is never called again and is
// freed now or when it next comes due. 0, or -1 for a null timer or task or
// a task the timer does not know.
int pl_timer_task_exit(pl_timer* timer, pl_timer_task* task);

// Makes the task fire once more, at once, with the killed flag, and never
// again. 0, or -1 when the task is not waiting in the heap.
int pl_timer_task_kill(pl_timer* timer, pl_timer_task* task);

// Drops every task unrun (task pointers held by creators become invalid).
void pl_timer_clear(pl_timer* timer);

// Stops the timer thread and frees everything (null is ignored).
void pl_timer_exit(pl_timer* timer);

// Number of tasks in the heap.
size_t pl_timer_count(pl_timer* timer);
