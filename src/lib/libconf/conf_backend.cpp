// The registered back-ends (at most four), filled once at first load.
#include "libconf/conf_backend.h"

#include <array>
#include <mutex>

namespace {

// Registration fills the first free slot, and both lookups scan in that order under the same
// mutex, so the earlier back-end wins when two would fit.
std::mutex g_mu;
std::array<const conf_backend*, 4> g_backends{};

}  // namespace

int conf_backend_register(const conf_backend* backend) {
  std::lock_guard lock(g_mu);
  for (auto& slot : g_backends) {
    if (slot == nullptr) {
      slot = backend;
      return 0;
    }
  }
  return -1;
}

const conf_backend* conf_backend_for_file(const char* file) {
  std::lock_guard lock(g_mu);
  for (const auto* b : g_backends) {
    // match runs with the non-recursive mutex held, so it must not call back into this table.
    if (b != nullptr && b->match(file)) return b;
  }
  return nullptr;
}

const conf_backend* conf_backend_for_type(int type) {
  std::lock_guard lock(g_mu);
  for (const auto* b : g_backends) {
    if (b != nullptr && b->type == type) return b;
  }
  return nullptr;
}
