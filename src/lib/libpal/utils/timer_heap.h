// Array-based binary min-heap of timer tasks ordered by due time, with the
// timer's growth rule: when full it grows by min(size, 1024) slots (at least
// 1) and never beyond 0x1000000 slots. Not locked: the timer guards it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct pl_timer_task;

// <0 when a is due before b, 0 when at the same time, >0 after.
int timer_comp_by_when(const pl_timer_task* a, const pl_timer_task* b);

class timer_heap {
 public:
  static constexpr size_t kMaxSlots = 0x1000000;

  // False when the heap is at its maximum size (or memory ran out).
  bool push(pl_timer_task* t);
  // The earliest task, or null when empty.
  pl_timer_task* top() const { return items_.empty() ? nullptr : items_.front(); }
  void pop();
  // Removes `t` wherever it is (linear search); false when not present.
  bool remove(pl_timer_task* t);
  void clear() { items_.clear(); }
  size_t size() const { return items_.size(); }
  size_t slots() const { return slots_; }

 private:
  void sift_up(size_t i);
  void sift_down(size_t i);
  std::vector<pl_timer_task*> items_;
  size_t slots_ = 0;  // capacity following the growth rule
};
