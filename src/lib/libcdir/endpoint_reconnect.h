// The client context of a remote endpoint handle (`vrdir`, `vmfile`,
// `vbfile`) and the reconnect rule shared by their operations.
//
// A handle's operations run on one thread at a time; the engine's stop
// request interrupts the handle from any other thread, a signal handler
// included. `vremote_cli` therefore takes no lock: an interrupt only raises
// an atomic flag, and every connection of the handle watches that flag and
// the engine's stop flags through its stop test, so a blocked read or write
// ends within one wait slice (at most 300 ms).
//
// The reconnect rule: after a failed call, only a broken or silent
// connection (codes -40, -400, -452, -453, -454, -466) is worth a new
// connection; the caller then reopens what it had open and repeats the
// call once.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "libqvsd/vozo_cli.h"

class vremote_cli {
 public:
  vremote_cli() = default;
  vremote_cli(const vremote_cli&) = delete;
  vremote_cli& operator=(const vremote_cli&) = delete;
  ~vremote_cli() { close(); }

  // Also end calls once either engine flag (0 -> 1 only) is set; the flags
  // must outlive the handle. Before the first reset.
  void watch(const std::atomic<uint32_t>* a, const std::atomic<uint32_t>* b) {
    flags_[0] = a;
    flags_[1] = b;
  }
  // The current context, or null. Owner thread.
  vozo_cli* get() const { return cli_.get(); }
  // Counts the contexts taken over: changes with every reset, also when a
  // new context happens to get the old one's address.
  uint64_t generation() const { return generation_; }
  // Takes `c` over and makes its waits watch the stop flags; the previous
  // context is closed (with the goodbye request unless interrupted).
  // Owner thread.
  void reset(std::unique_ptr<vozo_cli> c);
  void close() { reset(nullptr); }
  // Makes a call in progress, and every later one, fail. Any thread;
  // async-signal-safe.
  void interrupt() { aborted_.store(true); }
  // True once interrupted or once a watched flag is set.
  bool interrupted() const;
  // The context's last error; without a context (a reconnect failed) the
  // connection-dropped error.
  errp last_error() const;

 private:
  static bool stop_test(void* self, int wait_ms);

  std::unique_ptr<vozo_cli> cli_;
  uint64_t generation_ = 0;
  std::atomic<bool> aborted_{false};
  const std::atomic<uint32_t>* flags_[2] = {nullptr, nullptr};
};

// 0 when the last error of `c` calls for a reconnect (-40, -400, -452,
// -453, -454, -466); -1 otherwise, with that error copied into `e`.
int vozo_check_set_error(vozo_cli* c, errp* e);

// Replaces the context of `h` by a new connection with login from `url`:
// "need reconnect!!", the old context closed with the goodbye request, then
// "vozo_cli_reconnect ok\n" and 0, or "vozo_cli_connect failed" and -1
// (reason in `e`). An interrupted handle does not reconnect (-1).
int vozo_check_and_connect(vremote_cli* h, const std::string& url, errp* e);

// Both steps: 0 when the handle holds a fresh context and the caller should
// reopen and repeat its call once; -1 when it should give up, with `e`
// holding the failed call's error when that calls for no reconnect or the
// run is stopping, and a time-out (-40) when the daemon cannot be reached
// again, so that the run ends as a time-out.
int vozo_reconnect_rule(vremote_cli* h, const std::string& url, errp* e);

// One remote call under the reconnect rule: `call(c)` (0 on success) on the
// handle's context; after a failure `log(c)` says why, and when the rule
// gives a fresh context `reopen(c)` (0 on success) restores what the handle
// had open there and the call is made once more. 0, or -1 with the failure
// that ends it in `e`.
template <class Call, class Log, class Reopen>
int vremote_call(vremote_cli* h, const std::string& url, errp* e, Call call, Log log, Reopen reopen) {
  if (h->get() == nullptr) {
    ERRP_SET(e, VERR_GENERAL_FAILURE, "not connected");
    return -1;
  }
  if (call(h->get()) == 0) return 0;
  log(h->get());
  if (vozo_reconnect_rule(h, url, e) != 0) return -1;
  vozo_cli* c = h->get();
  if (reopen(c) == 0 && call(c) == 0) return 0;
  errp_assign(e, &c->err);
  return -1;
}
