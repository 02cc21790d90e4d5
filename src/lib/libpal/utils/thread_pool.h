// Thread pool: a fixed set of named worker threads, each with its own FIFO
// queue. Tasks are dealt round-robin (with n workers the first goes to
// worker 1, then 2, ..., wrapping to 0), and the owner can wait until every
// dealt task has finished.
//
// Ownership: thread_pool_init gives a pool the owner frees with
// thread_ctx_exit, which stops the workers and drops queued tasks unrun
// (wait with thread_pool_wait_idle first when they must run). A task's
// argument stays the caller's.
//
// Threads: one dealer thread calls thead_ctx_create, thread_pool_wait_idle
// and thread_ctx_exit; tasks run on the workers, several at a time. A task
// must not deal into or wait for its own pool.
#pragma once
#include <cstddef>
#include <cstdint>

struct thread_pool;

using thread_pool_func = void (*)(void* arg);

struct thread_pool_param {
  uint32_t workers = 0;         // 0: one per online processor
  const char* name = "pool";    // workers are named "<name>_<index>"
  size_t stack_size = 0;        // handed to os_thread_init2 (0: its default)
  uint32_t thread_options = 0;  // handed to os_thread_init2
};

// A running pool, or null when a queue, event or thread could not be
// created ("malloc workq failed!\n" when the worker array could not be).
thread_pool* thread_pool_init(const thread_pool_param& params);

// Deals `func(arg)` to the next worker. 0, or -1 when it could not be queued
// ("Failed to push task to queue" is logged).
int thead_ctx_create(thread_pool* pool, thread_pool_func func, void* arg);

// 0 as soon as no worker has pending tasks; -2 when that did not happen
// within `ms` (-1: no limit).
int thread_pool_wait_idle(thread_pool* pool, int64_t ms);

// Number of workers.
uint32_t thread_pool_size(const thread_pool* pool);
// Tasks dealt and not yet finished, over all workers.
int32_t thread_pool_pending(const thread_pool* pool);

// Stops every worker (after its current task), drops the tasks left in the
// queues unrun, and frees the pool (null is ignored).
void thread_ctx_exit(thread_pool* pool);
