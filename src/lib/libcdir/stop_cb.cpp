// Signal callback: stop the registered run on an interrupt or termination.
#include "libcdir/stop_cb.h"

#include <atomic>
#include <csignal>

#include "libcdir/libcdir.h"

namespace {

// Written by the main thread before it waits; read by the signal handler.
std::atomic<libcdir_ctx*> g_sig_ctx{nullptr};
static_assert(std::atomic<libcdir_ctx*>::is_always_lock_free);

}  // namespace

void libcdir_sig_set_ctx(libcdir_ctx* ctx) { g_sig_ctx.store(ctx); }

int libcdir_sig_cb(int sig) {
  if (sig != SIGINT && sig != SIGQUIT && sig != SIGTERM) return -1;
  libcdir_stop(g_sig_ctx.load());
  return 0;
}
