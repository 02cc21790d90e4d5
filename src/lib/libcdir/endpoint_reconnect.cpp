// The client context of a remote endpoint handle and the reconnect rule.
#include "libcdir/endpoint_reconnect.h"

#include <algorithm>
#include <array>
#include <utility>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"

namespace {

constexpr const char* kTag = "cdir";

// Codes of a connection that broke or went silent: time-out, unknown
// network error, connection aborted, connection reset, protocol error, and
// a connection the daemon closed (-452: every call after the close fails
// with it, so a daemon that went away and came back would never be reached
// again without it).
constexpr std::array<int32_t, 6> kReconnectCodes = {VERR_TIMEOUT, -400, VERR_NET_CONN_RESET_NET, -453, -454, -466};

}  // namespace

bool vremote_cli::interrupted() const {
  if (aborted_.load()) return true;
  for (const std::atomic<uint32_t>* f : flags_) {
    if (f != nullptr && f->load() != 0) return true;
  }
  return false;
}

errp vremote_cli::last_error() const {
  errp e;
  if (cli_ != nullptr) {
    errp_assign(&e, &cli_->err);
  } else {
    ERRP_SET(&e, VERR_NET_CONN_RESET_NET, "not connected");
  }
  return e;
}

bool vremote_cli::stop_test(void* self, int /*wait_ms*/) {
  return static_cast<const vremote_cli*>(self)->interrupted();
}

void vremote_cli::reset(std::unique_ptr<vozo_cli> c) {
  std::unique_ptr<vozo_cli> old = std::move(cli_);
  cli_ = std::move(c);
  ++generation_;
  if (cli_ != nullptr) {
    cli_->stop.user = this;
    cli_->stop.test = &vremote_cli::stop_test;
    cli_->conn.stop = &cli_->stop;  // the connection's waits ask it
  }
  if (old != nullptr) vozo_cli_exit_imp(std::move(old), !interrupted());
}

int vozo_check_set_error(vozo_cli* c, errp* e) {
  if (c == nullptr) return -1;
  for (int32_t code : kReconnectCodes) {
    if (c->err.code == code) return 0;
  }
  if (e != nullptr) errp_assign(e, &c->err);
  return -1;
}

namespace {

// The waits between two attempts: doubled from the first up to the last.
constexpr int64_t kFirstWaitMs = 500;
constexpr int64_t kLastWaitMs = 8000;
// Slices of a wait, each ending early on a stop.
constexpr int64_t kWaitSliceMs = 100;

// Waits `ms`, or less when `h` is interrupted meanwhile: false then.
bool wait_for(const vremote_cli* h, int64_t ms) {
  for (int64_t end = os_clock_ms() + ms; !h->interrupted();) {
    const int64_t left = end - os_clock_ms();
    if (left <= 0) return true;
    os_sleep_ms(std::min(left, kWaitSliceMs));
  }
  return false;
}

// A reconnect that failed in a way that waiting cannot mend: the daemon
// was reached and refused the login.
bool final_refusal(const errp& e) { return e.code == VERR_AUTHENTICATION_FAILURE; }

}  // namespace

int vozo_check_and_connect(vremote_cli* h, const std::string& url, errp* e, vremote_outage* o) {
  if (h->interrupted()) return -1;
  LOG2(LOG2_DBG, kTag, "need reconnect!!");
  h->close();
  if (o->since_ms < 0) o->since_ms = os_clock_ms();
  const int64_t deadline = o->since_ms + h->reconnect_ms();
  errp err;
  for (bool first = true;; first = false) {
    // The first attempt of an outage is made at once; every later one
    // after its wait, the last one at the deadline.
    if (!first || o->wait_ms > 0) {
      const int64_t now = os_clock_ms();
      if (now >= deadline) break;
      if (!wait_for(h, std::min(o->wait_ms, deadline - now))) return -1;
    }
    o->wait_ms = std::clamp(o->wait_ms * 2, kFirstWaitMs, kLastWaitMs);
    std::unique_ptr<vozo_cli> c = vozo_cli_connect(url.c_str(), &err);
    if (c != nullptr) {
      h->reset(std::move(c));
      LOG2(LOG2_DBG, kTag, "vozo_cli_reconnect ok\n");
      return h->interrupted() ? -1 : 0;
    }
    LOG2(LOG2_DBG, kTag, "reconnect: %s", errp_str(&err));
    if (h->interrupted()) return -1;
    if (final_refusal(err)) break;
  }
  LOG2(LOG2_ERR, kTag, "vozo_cli_connect failed");
  if (e != nullptr) errp_assign(e, &err);
  return -1;
}

int vozo_reconnect_rule(vremote_cli* h, const std::string& url, errp* e, vremote_outage* o) {
  if (vozo_check_set_error(h->get(), e) != 0) return -1;
  errp failed;
  errp_assign(&failed, &h->get()->err);
  const std::string where = h->get()->host + ":" + std::to_string(h->get()->port);
  errp again;
  if (vozo_check_and_connect(h, url, &again, o) != 0) {
    if (e == nullptr) return -1;
    // A daemon that cannot be reached again ends the run as a time-out
    // (the run stops, exit category "timeout error"), whatever broke the
    // connection first; a stop request keeps the failed call's error, and
    // a server that was reached but refused the login keeps that refusal.
    if (h->interrupted()) {
      errp_assign(e, &failed);
    } else if (final_refusal(again)) {
      errp_assign(e, &again);
    } else {
      // No attempt left to make: the connection kept breaking.
      if (again.code == 0) errp_assign(&again, &failed);
      // "connection to HOST:PORT lost; reconnect failed after N s: WHY"
      // (the reason without the endpoint it names again).
      std::string why = errp_str(&again);
      if (why.starts_with(where + ": ")) why.erase(0, where.size() + 2);
      LOG2(LOG2_DBG, kTag, "first failure: %s", errp_str(&failed));
      ERRP_SET(e, VERR_TIMEOUT, "connection to %s lost; reconnect failed after %lld s: %s", where.c_str(),
               static_cast<long long>((h->reconnect_ms() + 999) / 1000), why.c_str());
    }
    return -1;
  }
  return 0;
}
