// The client context of a remote endpoint handle (`vrdir`, `vmfile`,
// `vbfile`) and the reconnect rule shared by their operations.
//
// A handle's operations run on one thread at a time; the engine's stop
// request interrupts the handle from any other thread. `vremote_cli` keeps
// the context behind a lock only for that: the owner thread reads it
// freely, swaps it (reconnect, close) under the lock, and a context that
// replaces an interrupted one is interrupted at once.
//
// The reconnect rule: after a failed call, only a broken or silent
// connection (codes -40, -400, -453, -454, -466) is worth a new connection;
// the caller then reopens what it had open and repeats the call once.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "libqvsd/vozo_cli.h"

class vremote_cli {
 public:
  vremote_cli() = default;
  vremote_cli(const vremote_cli&) = delete;
  vremote_cli& operator=(const vremote_cli&) = delete;
  ~vremote_cli() { close(); }

  // The current context, or null. Owner thread.
  vozo_cli* get() const { return cli_.get(); }
  // Takes `c` over (the previous one is closed with the goodbye request).
  void reset(std::unique_ptr<vozo_cli> c);
  // Closes the context with the goodbye request. Owner thread.
  void close() { reset(nullptr); }
  // Makes a call in progress, and every later one, fail at once. Any thread.
  void interrupt();
  bool interrupted() const { return aborted_.load(); }

 private:
  mutable std::mutex mu_;           // guards swaps of cli_ against interrupt()
  std::unique_ptr<vozo_cli> cli_;
  std::atomic<bool> aborted_{false};
};

// 0 when the last error of `c` calls for a reconnect (-40, -400, -453,
// -454, -466); -1 otherwise, with that error copied into `e`.
int vozo_check_set_error(vozo_cli* c, errp* e);

// Replaces the context of `h` by a new connection with login from `url`:
// "need reconnect!!", the old context closed with the goodbye request, then
// "vozo_cli_reconnect ok\n" and 0, or "vozo_cli_connect failed" and -1
// (reason in `e`). An interrupted handle does not reconnect (-1).
int vozo_check_and_connect(vremote_cli* h, const std::string& url, errp* e);

// Both steps: 0 when the handle holds a fresh context and the caller should
// reopen and repeat its call once; -1 when it should give up (the failed
// call's error, or the reconnect's, is in `e`).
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
