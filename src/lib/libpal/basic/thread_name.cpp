// Thread-name registry: a map from kernel thread id to the registered name.
#include "libpal/basic/thread_name.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<unsigned long, std::string> names;  // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may log during exit
  return *r;
}

}  // namespace

unsigned long os_thread_id() {
  thread_local unsigned long id = static_cast<unsigned long>(syscall(SYS_gettid));
  return id;
}

void os_thread_name_set(const char* name) {
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // Fold the time stamp into 16 bits so two threads of one name differ.
  unsigned mix = static_cast<unsigned>((stamp ^ (stamp >> 16) ^ (stamp >> 32)) & 0xffff);
  char buf[256];
  snprintf(buf, sizeof buf, "%s_%04x", name ? name : "", mix);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.names[os_thread_id()] = buf;
}

void os_thread_name_del() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.names.erase(os_thread_id());
}

std::string os_thread_name_get() {
  unsigned long id = os_thread_id();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.names.find(id);
  if (it == r.names.end()) return std::to_string(id);
  return it->second + "_" + std::to_string(id);
}

void os_thread_name_clear() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.names.clear();
}
