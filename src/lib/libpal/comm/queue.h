// FIFO queue of pointers with blocking push and pop, for any number of
// producer threads and one consumer thread at a time. Items come out in the
// order they were pushed.
//
// Ownership: queue_create gives a queue the caller frees with queue_close.
// An item pushed belongs to the queue until it is popped; items still queued
// at queue_clear/queue_close are handed to the free procedure (or simply
// dropped when none is set).
//
// Threads: queue_push_wait, queue_size, queue_isfull and queue_empty from any
// thread; queue_pop_wait and queue_clear only from the (single) consumer;
// queue_close when no other thread uses the queue any more.
#pragma once
#include <cstdint>

struct queue;

// Called for every item still queued when the queue is cleared or closed.
using queue_free_proc = void (*)(void* user, void* item);

struct queue_param {
  void* user = nullptr;                 // handed to free_proc
  uint32_t capacity = 0;                // maximum number of items; 0 = unlimited
  bool not_alloc_node = false;          // items carry their own link word (their
                                        // first pointer-sized word, which the
                                        // queue overwrites while they are queued)
  queue_free_proc free_proc = nullptr;  // may be null
};

// A new empty queue, or null when no memory or event was available.
queue* queue_create(const queue_param& params);

// Appends `item` (must not be null). While a capacity is set and the queue is
// full, waits up to `ms` (-1 no limit, 0 no wait) for room.
// 0 on success; -2 when the queue stayed full for `ms`; -1 on other waiting
// failures; -4 when no node could be allocated.
int queue_push_wait(queue* hq, void* item, int64_t ms);

// Takes the oldest item, waiting up to `ms` (-1 no limit, 0 no wait) for one
// to arrive. The item, or null when nothing arrived in time.
void* queue_pop_wait(queue* hq, int64_t ms);

// Number of items queued.
uint32_t queue_size(queue* hq);
// True when a capacity is set and reached.
bool queue_isfull(queue* hq);
// True when nothing is queued.
bool queue_empty(queue* hq);
// Hands every queued item to the free procedure and empties the queue.
void queue_clear(queue* hq);
// queue_clear, then frees the queue (null is ignored).
void queue_close(queue* hq);
