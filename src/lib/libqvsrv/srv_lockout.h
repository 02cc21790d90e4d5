// Login lock-out: after `failures` failed logins within `window_ms`, logins
// are refused for `lock_ms`. Failures are counted twice, once for the
// client's address and once for the user name tried, so that guessing one
// user's password from many addresses, or many users' from one address,
// both run into a lock. A successful login forgets only its own user's
// failures: an address that keeps failing stays on its count even when one
// of its logins succeeds, so one good account gives no free guesses at
// another.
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

  // What a lock applies to.
  enum class held { none, address, user };

  // Which lock, if any, refuses a login of `user` from `addr` at `now_ms`
  // (the address's first).
  held locked(const std::string& addr, const std::string& user, int64_t now_ms);
  // Records a failed login of `user` from `addr`; says which lock this
  // failure started (the address's first), none when it started none.
  held fail(const std::string& addr, const std::string& user, int64_t now_ms);
  // A successful login of `user` forgets that user's failures.
  void success(const std::string& user);

 private:
  struct entry {
    std::deque<int64_t> fails;  // times of the recent failures, oldest first
    int64_t locked_until = 0;
  };
  static std::string address_key(const std::string& addr) { return "a:" + addr; }
  static std::string user_key(const std::string& user) { return "u:" + user; }
  // True while `key` is locked; drops what it no longer needs to remember.
  bool key_locked(const std::string& key, int64_t now_ms);
  // Records one failure of `key`; true when it locked the key.
  bool key_fail(const std::string& key, int64_t now_ms);
  // Drops every entry with nothing left to remember.
  void sweep(int64_t now_ms);

  const int failures_;
  const int64_t window_ms_;
  const int64_t lock_ms_;
  std::mutex mu_;
  std::map<std::string, entry> table_;  // guarded by mu_
};
