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
// connection. It is tried at once, then after waits of 0.5, 1, 2, 4 and
// 8 s (8 s from then on) until the handle's reconnect time
// (`param=reconnect_s=`) has passed since the connection was lost; a
// daemon full of clients is waited for the same way. The caller then
// reopens what it had open and repeats the call.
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
  // How long a lost connection is tried again, in ms (0: once, at once).
  void set_reconnect_ms(int64_t ms) { reconnect_ms_ = ms; }
  int64_t reconnect_ms() const { return reconnect_ms_; }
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
  int64_t reconnect_ms_ = 60000;
};

// One loss of the connection as the calls of a handle meet it: when it was
// noticed and the wait before the next attempt. A call that fails again
// on the new connection goes on with the same outage, so that its repeats
// together stay within the reconnect time.
struct vremote_outage {
  int64_t since_ms = -1;  // -1: nothing lost yet
  int64_t wait_ms = 0;    // before the next attempt
};

// 0 when the last error of `c` calls for a reconnect (-40, -400, -452,
// -453, -454, -466); -1 otherwise, with that error copied into `e`.
int vozo_check_set_error(vozo_cli* c, errp* e);

// Replaces the context of `h` by a new connection with login from `url`:
// "need reconnect!!", the old context closed with the goodbye request, then
// attempts with waits between them (above) until one connects,
// "vozo_cli_reconnect ok\n" and 0, or "vozo_cli_connect failed" and -1
// (reason in `e`) once the reconnect time since `o->since_ms` has passed,
// at once for a refused login. An interrupted handle does not reconnect
// (-1).
int vozo_check_and_connect(vremote_cli* h, const std::string& url, errp* e, vremote_outage* o);

// Both steps: 0 when the handle holds a fresh context and the caller should
// reopen and repeat its call; -1 when it should give up, with `e` holding
// the failed call's error when that calls for no reconnect or the run is
// stopping, and a time-out (-40) "connection to HOST:PORT lost; reconnect
// failed after N s: WHY" when the daemon cannot be reached again, so that
// the run ends as a time-out.
int vozo_reconnect_rule(vremote_cli* h, const std::string& url, errp* e, vremote_outage* o);

// One remote call under the reconnect rule: `call(c)` (0 on success) on the
// handle's context; after a failure `log(c)` says why, and when the rule
// gives a fresh context `reopen(c)` (0 on success) restores what the handle
// had open there and the call is made again, as long as the connection
// keeps breaking and the reconnect time allows. 0, or -1 with the failure
// that ends it in `e`.
template <class Call, class Log, class Reopen>
int vremote_call(vremote_cli* h, const std::string& url, errp* e, Call call, Log log, Reopen reopen) {
  if (h->get() == nullptr) {
    ERRP_SET(e, VERR_GENERAL_FAILURE, "not connected");
    return -1;
  }
  if (call(h->get()) == 0) return 0;
  vremote_outage outage;
  for (;;) {
    log(h->get());
    if (vozo_reconnect_rule(h, url, e, &outage) != 0) return -1;
    vozo_cli* c = h->get();
    if (reopen(c) == 0 && call(c) == 0) return 0;
  }
}
