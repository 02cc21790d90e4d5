// Places for the listings a run holds: taken by the walk, given back by the
// last record that shares a listing.
#include "libcdir/cdir_list_budget.h"

#include <algorithm>
#include <chrono>

namespace {

// How long one wait for a place lasts before the holders are asked again
// whether they are still at work (ms).
constexpr int kWaitSliceMs = 5;

}  // namespace

std::shared_ptr<void> cdir_list_budget::take(const std::function<bool()>& busy,
                                             const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (held_ >= kMaxHeld) {
    lock.unlock();
    const bool wait = busy() && !stop();
    lock.lock();
    if (!wait) break;
    freed_.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs), [this] { return held_ < kMaxHeld; });
  }
  ++held_;
  peak_ = std::max(peak_, held_);
  return std::shared_ptr<void>(nullptr, [this](void*) { give_back(); });
}

void cdir_list_budget::give_back() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --held_;
  }
  freed_.notify_all();
}

int64_t cdir_list_budget::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

int64_t cdir_list_budget::peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}
