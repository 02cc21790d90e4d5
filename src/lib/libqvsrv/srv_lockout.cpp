// Login lock-out per client address (see srv_lockout.h).
#include "libqvsrv/srv_lockout.h"

#include <iterator>

namespace {
constexpr size_t kSweepSize = 4096;
}

void srv_lockout::prune(const std::string& addr, entry* e, int64_t now_ms) {
  while (!e->fails.empty() && now_ms - e->fails.front() >= window_ms_) e->fails.pop_front();
  if (e->fails.empty() && e->locked_until <= now_ms) table_.erase(addr);
}

bool srv_lockout::locked(const std::string& addr, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(addr);
  if (it == table_.end()) return false;
  bool is_locked = it->second.locked_until > now_ms;
  prune(addr, &it->second, now_ms);
  return is_locked;
}

bool srv_lockout::fail(const std::string& addr, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // Many addresses failing once each must not grow the table without end:
  // past a size, every entry with nothing left to remember goes.
  if (table_.size() >= kSweepSize) {
    for (auto it = table_.begin(); it != table_.end();) {
      entry& old = it->second;
      while (!old.fails.empty() && now_ms - old.fails.front() >= window_ms_) old.fails.pop_front();
      it = old.fails.empty() && old.locked_until <= now_ms ? table_.erase(it) : std::next(it);
    }
  }
  entry& e = table_[addr];
  e.fails.push_back(now_ms);
  while (now_ms - e.fails.front() >= window_ms_) e.fails.pop_front();
  if (static_cast<int>(e.fails.size()) < failures_) return false;
  e.fails.clear();
  e.locked_until = now_ms + lock_ms_;
  return true;
}

void srv_lockout::success(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  table_.erase(addr);
}
