// Login lock-out per client address and per user name (see srv_lockout.h).
#include "libqvsrv/srv_lockout.h"

#include <iterator>

namespace {
// Counts address and user entries together. It triggers a sweep rather than capping the table, as
// entries still in use survive it.
constexpr size_t kSweepSize = 4096;
}

// The caller must hold mu_, since even this query changes the table.
bool srv_lockout::key_locked(const std::string& key, int64_t now_ms) {
  auto it = table_.find(key);
  if (it == table_.end()) return false;
  entry& e = it->second;
  // Taken before the erase below, which leaves e dangling. An entry can be locked with no failures
  // listed, because key_fail clears them when it locks.
  const bool is_locked = e.locked_until > now_ms;
  while (!e.fails.empty() && now_ms - e.fails.front() >= window_ms_) e.fails.pop_front();
  if (e.fails.empty() && !is_locked) table_.erase(it);
  return is_locked;
}

bool srv_lockout::key_fail(const std::string& key, int64_t now_ms) {
  entry& e = table_[key];
  // Needs no empty check: with a positive window, the failure just pushed has age 0 and stops the
  // loop.
  e.fails.push_back(now_ms);
  while (now_ms - e.fails.front() >= window_ms_) e.fails.pop_front();
  if (static_cast<int>(e.fails.size()) < failures_) return false;
  e.fails.clear();
  // The end is exclusive: locking at 1000 for 5000 ms refuses up to 5999 and admits at 6000.
  e.locked_until = now_ms + lock_ms_;
  return true;
}

void srv_lockout::sweep(int64_t now_ms) {
  for (auto it = table_.begin(); it != table_.end();) {
    entry& old = it->second;
    while (!old.fails.empty() && now_ms - old.fails.front() >= window_ms_) old.fails.pop_front();
    // Erasing invalidates the iterator, so the loop continues from the one erase returns.
    it = old.fails.empty() && old.locked_until <= now_ms ? table_.erase(it) : std::next(it);
  }
}

srv_lockout::held srv_lockout::locked(const std::string& addr, const std::string& user, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (key_locked(address_key(addr), now_ms)) return held::address;
  if (key_locked(user_key(user), now_ms)) return held::user;
  return held::none;
}

srv_lockout::held srv_lockout::fail(const std::string& addr, const std::string& user, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // Many addresses or names failing once each must not grow the table
  // without end: past a size, every entry with nothing left to remember goes.
  if (table_.size() >= kSweepSize) sweep(now_ms);
  // Both keys are counted before either result is tested, so an address lock doesn't hide the
  // user's failure.
  const bool address_locked = key_fail(address_key(addr), now_ms);
  const bool user_locked = key_fail(user_key(user), now_ms);
  if (address_locked) return held::address;
  return user_locked ? held::user : held::none;
}

void srv_lockout::success(const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  // Drops the whole entry, including any lock time in it.
  table_.erase(user_key(user));
}
