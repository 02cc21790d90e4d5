// Binary min-heap operations of the timer.
#include "libpal/utils/timer_heap.h"

#include <algorithm>
#include <new>
#include <utility>

#include "libpal/utils/timer_task.h"

// Keeps task pointers in an array where an entry is due no later than its children at 2i+1 and
// 2i+2, so the earliest task is at the front. Adding sifts the new entry up; taking one out moves
// the last entry into the gap and sifts it into place. A task's due time must not change while it
// is held here.
int timer_comp_by_when(const pl_timer_task* a, const pl_timer_task* b) {
  return a->due < b->due ? -1 : (a->due > b->due ? 1 : 0);
}

bool timer_heap::push(pl_timer_task* t) {
  if (items_.size() == slots_) {
    // From empty the slots go 1, 2, 4 and so on to 1024, then rise by 1024.
    const size_t grow = std::max<size_t>(1, std::min<size_t>(slots_, 1024));
    if (slots_ + grow > kMaxSlots) return false;
    try {
      items_.reserve(slots_ + grow);
    } catch (const std::bad_alloc&) {
      return false;
    }
    slots_ += grow;
  }
  items_.push_back(t);
  sift_up(items_.size() - 1);
  return true;
}

void timer_heap::pop() {
  if (items_.empty()) return;
  items_.front() = items_.back();
  items_.pop_back();
  if (!items_.empty()) sift_down(0);
}

bool timer_heap::remove(pl_timer_task* t) {
  auto it = std::find(items_.begin(), items_.end(), t);
  if (it == items_.end()) return false;
  const size_t i = size_t(it - items_.begin());
  items_[i] = items_.back();
  items_.pop_back();
  if (i < items_.size()) {
    // The moved entry may come from another branch, so either direction is possible; at most one
    // sift moves it.
    sift_up(i);
    sift_down(i);
  }
  return true;
}

void timer_heap::sift_up(size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (timer_comp_by_when(items_[i], items_[parent]) >= 0) break;
    std::swap(items_[i], items_[parent]);
    i = parent;
  }
}

void timer_heap::sift_down(size_t i) {
  const size_t n = items_.size();
  while (true) {
    size_t least = i;
    const size_t l = 2 * i + 1, r = l + 1;
    if (l < n && timer_comp_by_when(items_[l], items_[least]) < 0) least = l;
    if (r < n && timer_comp_by_when(items_[r], items_[least]) < 0) least = r;
    if (least == i) return;
    std::swap(items_[i], items_[least]);
    i = least;
  }
}
