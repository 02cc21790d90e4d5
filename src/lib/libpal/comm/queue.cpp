// FIFO queue with two singly linked lists: producers append to the producer
// list under the mutex; the single consumer takes from its own list without
// the mutex and, when that is empty, takes over the whole producer list.
// Every list element starts with its link word: either a node allocated by
// the queue ({next, item}) or, with not_alloc_node, the item itself.
#include "libpal/comm/queue.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "libpal/basic/clock.h"
#include "libpal/comm/pcond.h"
#include "libpal/err/check.h"

namespace {

struct qnode {
  void* next;  // link word: must stay first
  void* item;
};

void* link_get(void* elem) {
  void* next;
  memcpy(&next, elem, sizeof next);
  return next;
}

void link_set(void* elem, void* next) { memcpy(elem, &next, sizeof next); }

// Milliseconds left until `deadline` (-1 stays "no limit").
int64_t remaining_ms(int64_t ms, int64_t deadline) {
  if (ms < 0) return -1;
  int64_t left = deadline - os_clock_ms();
  return left > 0 ? left : 0;
}

}  // namespace

struct queue {
  queue_param p;
  std::mutex mu;
  void* prod_head = nullptr;  // guarded by mu
  void* prod_tail = nullptr;  // guarded by mu
  void* cons_head = nullptr;  // consumer only
  std::atomic<uint32_t> count{0};
  pcond* not_empty = nullptr;
  pcond* not_full = nullptr;

  ~queue() {
    pcond_free(not_empty);
    pcond_free(not_full);
  }

  void* elem_new(void* item) {
    if (p.not_alloc_node) {
      link_set(item, nullptr);
      return item;
    }
    return new (std::nothrow) qnode{nullptr, item};
  }

  // Gives the element's item and frees the element's node, if any.
  void* elem_take(void* elem) {
    if (p.not_alloc_node) return elem;
    auto* node = static_cast<qnode*>(elem);
    void* item = node->item;
    delete node;
    return item;
  }
};

queue* queue_create(const queue_param& params) {
  auto* hq = new (std::nothrow) queue;
  if (hq == nullptr) return nullptr;
  hq->p = params;
  hq->not_empty = pcond_new();
  hq->not_full = pcond_new();
  if (hq->not_empty == nullptr || hq->not_full == nullptr) {
    delete hq;
    return nullptr;
  }
  return hq;
}

int queue_push_wait(queue* hq, void* node, int64_t ms) {
  PL_ASSERT(hq!=NULL);
  PL_ASSERT(node!=NULL);
  void* elem = hq->elem_new(node);
  if (elem == nullptr) return -4;
  const int64_t deadline = ms < 0 ? 0 : os_clock_ms() + ms;
  for (;;) {
    {
      std::lock_guard lock(hq->mu);
      if (hq->p.capacity == 0 || hq->count.load() < hq->p.capacity) {
        if (hq->prod_tail != nullptr) {
          link_set(hq->prod_tail, elem);
        } else {
          hq->prod_head = elem;
        }
        hq->prod_tail = elem;
        // Counted under the mutex so that producers never overfill the queue.
        hq->count.fetch_add(1);
        break;
      }
    }
    int64_t left = remaining_ms(ms, deadline);
    int ret = left == 0 ? -2 : pcond_wait(hq->not_full, left);
    if (ret == -1 || left == 0) {
      hq->elem_take(elem);
      return ret;
    }
  }
  pcond_signal(hq->not_empty);
  return 0;
}

void* queue_pop_wait(queue* hq, int64_t ms) {
  PL_ASSERT(hq!=NULL);
  const int64_t deadline = ms < 0 ? 0 : os_clock_ms() + ms;
  while (hq->count.load() == 0) {
    int64_t left = remaining_ms(ms, deadline);
    if (left == 0) return nullptr;
    if (pcond_wait(hq->not_empty, left) == -1) return nullptr;
  }
  if (hq->cons_head == nullptr) {
    std::lock_guard lock(hq->mu);
    hq->cons_head = hq->prod_head;
    hq->prod_head = hq->prod_tail = nullptr;
  }
  void* elem = hq->cons_head;
  if (elem == nullptr) return nullptr;
  hq->cons_head = link_get(elem);
  hq->count.fetch_sub(1);
  if (hq->p.capacity != 0) pcond_signal(hq->not_full);
  return hq->elem_take(elem);
}

uint32_t queue_size(queue* hq) {
  PL_ASSERT(hq!=NULL);
  return hq->count.load();
}

bool queue_isfull(queue* hq) {
  PL_ASSERT(hq!=NULL);
  return hq->p.capacity != 0 && hq->count.load() >= hq->p.capacity;
}

bool queue_empty(queue* hq) {
  PL_ASSERT(hq!=NULL);
  return hq->count.load() == 0;
}

void queue_clear(queue* hq) {
  PL_ASSERT(hq!=NULL);
  void* rest;
  {
    std::lock_guard lock(hq->mu);
    rest = hq->prod_head;
    hq->prod_head = hq->prod_tail = nullptr;
  }
  for (void* list : {hq->cons_head, rest}) {
    while (list != nullptr) {
      void* next = link_get(list);
      void* item = hq->elem_take(list);
      hq->count.fetch_sub(1);
      if (hq->p.free_proc != nullptr) hq->p.free_proc(hq->p.user, item);
      list = next;
    }
  }
  hq->cons_head = nullptr;
  pcond_signal(hq->not_full);
}

void queue_close(queue* hq) {
  if (hq == nullptr) return;
  queue_clear(hq);
  delete hq;
}
