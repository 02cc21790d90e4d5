// Login lock-out per client address: after `failures` failed logins within
// `window_ms`, logins from that address are refused for `lock_ms`.
//
// Thread-safe: every session thread reports to the one shared object; one
// private mutex guards the table. Times are monotonic milliseconds, given by
// the caller so that the rule can be tested without waiting.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

class srv_lockout {
 public:
  srv_lockout(int failures, int64_t window_ms, int64_t lock_ms)
      : failures_(failures), window_ms_(window_ms), lock_ms_(lock_ms) {}

  // True while `addr` is locked out at `now_ms`.
  bool locked(const std::string& addr, int64_t now_ms);
  // Records a failed login of `addr`; true when this failure locked it.
  bool fail(const std::string& addr, int64_t now_ms);
  // A successful login forgets the address's failures.
  void success(const std::string& addr);

 private:
  struct entry {
    std::deque<int64_t> fails;  // times of the recent failures, oldest first
    int64_t locked_until = 0;
  };
  // Drops failures older than the window and entries with nothing left.
  void prune(const std::string& addr, entry* e, int64_t now_ms);

  const int failures_;
  const int64_t window_ms_;
  const int64_t lock_ms_;
  std::mutex mu_;
  std::map<std::string, entry> table_;  // guarded by mu_
};
