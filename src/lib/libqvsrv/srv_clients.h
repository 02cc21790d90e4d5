// The clients a daemon serves at once, for its `max_clients` limit. A
// client is a user logged in from one address: every connection its runs
// open counts once, so a run's several sessions (listing, batches, file
// data, copy helpers) never compete with other users for the limit. The
// sessions of one address are limited apart (`max_clients_per_ip`).
//
// Thread-safe: every session thread reports to the one shared table; one
// private mutex guards it.
#pragma once
#include <map>
#include <mutex>
#include <string>

class srv_clients {
 public:
  explicit srv_clients(int max) : max_(max) {}

  // Counts a session of `user` from `addr` that just logged in: true when
  // that client is served already or one more client fits, false (nothing
  // counted) when the daemon is full.
  bool join(const std::string& user, const std::string& addr);
  // Forgets a session counted by join.
  void leave(const std::string& user, const std::string& addr);
  // The clients served now.
  size_t count() const;

 private:
  static std::string key(const std::string& user, const std::string& addr) { return user + '\0' + addr; }

  const int max_;
  mutable std::mutex mu_;
  std::map<std::string, int> sessions_;  // guarded by mu_: client -> sessions
};
