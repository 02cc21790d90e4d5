// The table of clients served at once (see srv_clients.h).
#include "libqvsrv/srv_clients.h"

// Sessions are counted per user and address under one lock, and the limit applies to distinct
// pairs, so a client already served can join even when the table is full.
bool srv_clients::join(const std::string& user, const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string k = key(user, addr);
  if (auto it = sessions_.find(k); it != sessions_.end()) {
    ++it->second;
    return true;
  }
  if (static_cast<int>(sessions_.size()) >= max_) return false;
  sessions_.emplace(k, 1);
  return true;
}

void srv_clients::leave(const std::string& user, const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(key(user, addr));
  // The last session to leave erases the entry, which frees a place; an unknown pair changes
  // nothing.
  if (it != sessions_.end() && --it->second <= 0) sessions_.erase(it);
}

size_t srv_clients::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}
