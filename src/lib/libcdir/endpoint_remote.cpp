// Remote endpoint set-up over one client context.
#include "libcdir/endpoint_remote.h"

#include <algorithm>
#include <atomic>

#include <future>

#include "libcdir/exit_code.h"
#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsd/vozo_cli_stat.h"
#include "libqvsd/vozo_version.h"

namespace {

// Brings up client contexts for a remote side and fills that side's description from the server.
// Set-up makes the first context, uses it to examine the root and leaves it in the side. Handles
// opened later take that one first, then the contexts being connected in the background, then new
// ones. The version check runs on the thread that takes a context, not on the background thread,
// so a refused server changes the run's state only when its context is taken.
constexpr const char* kTag = "cdir";

// The destination's default owner, resolved on the server.
int remote_default_owner(libcdir_ctx* ctx, vozo_cli* c, errp* e) {
  // An empty name skips the lookup and leaves the id already in `ctx`. If the group lookup fails,
  // the user id may already have been replaced.
  if (!ctx->default_uname.empty()) {
    if (vozo_cli_owner_id(c, "uid", ctx->default_uname, &ctx->default_uid) != 0) {
      LOG2(LOG2_ERR, kTag, "get_uid [%s] eno=%d error: %s", ctx->default_uname.c_str(), c->err.code,
           errp_str(&c->err));
      errp_assign(e, &c->err);
      return -1;
    }
  }
  LOG2(LOG2_DBG, kTag, "ctx->default_uid=%u", ctx->default_uid);
  if (!ctx->default_gname.empty()) {
    if (vozo_cli_owner_id(c, "gid", ctx->default_gname, &ctx->default_gid) != 0) {
      LOG2(LOG2_ERR, kTag, "get_gid [%s] eno=%d error: %s", ctx->default_gname.c_str(), c->err.code,
           errp_str(&c->err));
      errp_assign(e, &c->err);
      return -1;
    }
  }
  LOG2(LOG2_DBG, kTag, "ctx->default_gid=%u", ctx->default_gid);
  return 0;
}

// The version check of a connected context (null: the connect failed).
std::unique_ptr<vozo_cli> conn_check(libcdir_ctx* ctx, std::unique_ptr<vozo_cli> c, errp* e) {
  if (c == nullptr) return nullptr;
  if (vozo_cli_need_ver(c.get(), VOZO_VER_ENDPOINT, VERR_GENERAL_FAILURE) != 0) {
    LOG2(LOG2_ERR, kTag, "server ver=[%s] < %s: %s", c->ver.c_str(), VOZO_VER_ENDPOINT, VOZO_VER_TOO_OLD);
    // The error text lives in the context, so it must be copied before the context is given up.
    errp_assign(e, &c->err);
    vozo_cli_exit(std::move(c));
    ctx->last_error.store(LIBCDIR_ENO_OPEN_DIR);
    // The exchange lets only the first thread to raise the error stop write `stop_error`; an
    // earlier stop reason survives.
    if (ctx->error_stop.exchange(1) == 0) ctx->stop_error.store(LIBCDIR_ENO_OPEN_DIR);
    // Both sides of a run may be set up at once and both refuse the server.
    if (ctx->param != nullptr) std::atomic_ref<int32_t>(ctx->param->open_eno).store(LIBCDIR_ENO_OPEN_DIR);
    return nullptr;
  }
  return c;
}

}  // namespace

std::unique_ptr<vozo_cli> vozo_conn_init(libcdir_ctx* ctx, const char* url, std::shared_ptr<vozo_bs_share> share,
                                         errp* e) {
  return conn_check(ctx, endpoint_remote_connect(ctx, url, std::move(share), e), e);
}

std::unique_ptr<vozo_cli> vozo_conn_try(libcdir_ctx* ctx, const char* url, std::shared_ptr<vozo_bs_share> share,
                                        errp* e) {
  return conn_check(ctx, vozo_cli_connect_bs(url, std::move(share), e), e);
}

std::unique_ptr<vozo_cli> endpoint_remote_connect(libcdir_ctx* ctx, const char* url,
                                                  std::shared_ptr<vozo_bs_share> share, errp* e) {
  constexpr int64_t kFirstWaitMs = 500;
  constexpr int64_t kLastWaitMs = 8000;
  const int64_t start = os_clock_ms();
  for (int64_t wait = kFirstWaitMs;; wait = std::min(wait * 2, kLastWaitMs)) {
    std::unique_ptr<vozo_cli> c = vozo_cli_connect_bs(url, share, e);
    // `share` is copied, not moved, because a later attempt needs it again. Any failure other than
    // a full server ends the loop at once.
    if (c != nullptr || e->code != VOZO_ERR_SERVER_FULL) return c;
    // Time spent connecting counts too. With `reconnect_ms` 2000 and instant answers, attempts
    // fall at about 0, 500, 1500 and 2000 ms, the last wait being cut from 2000 to 500. With 0
    // there is a single attempt.
    const int64_t left = start + ctx->reconnect_ms - os_clock_ms();
    if (left <= 0) {
      // "HOST:PORT: server full: ...; still full after N s", as a time-out.
      const std::string why = errp_str(e);
      // `why` is a copy because the new text is written into the same `e` it came from. Seconds
      // round up: 1500 ms reads as 2 s.
      ERRP_SET(e, VERR_TIMEOUT, "%s; still full after %lld s", why.c_str(),
               static_cast<long long>((ctx->reconnect_ms + 999) / 1000));
      return nullptr;
    }
    LOG2(LOG2_INFO, kTag, "%s: trying again in %lld ms", errp_str(e), static_cast<long long>(std::min(wait, left)));
    for (const int64_t end = os_clock_ms() + std::min(wait, left); os_clock_ms() < end;) {
      // On a stop, `e` still holds the "server full" error of the last attempt.
      if (cdir_need_exit(ctx)) return nullptr;
      os_sleep_ms(std::min<int64_t>(100, end - os_clock_ms()));
    }
  }
}

void endpoint_remote_preconnect(libcdir_ctx* ctx, cdir_side* side, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The task copies the URL and the share and never touches `side`, but it keeps the bare `ctx`
    // pointer, so `ctx` must outlive it.
    side->pending.push_back(std::async(std::launch::async, [ctx, url = side->url_resolved, share = side->bs_share] {
      cdir_conn_result r;
      r.cli = endpoint_remote_connect(ctx, url.c_str(), share, &r.err);
      return r;
    }));
  }
}

std::unique_ptr<vozo_cli> endpoint_remote_take(libcdir_ctx* ctx, cdir_side* side, errp* e) {
  if (side->cli != nullptr) return std::move(side->cli);
  if (side->pending.empty()) return vozo_conn_init(ctx, side->url_resolved.c_str(), side->bs_share, e);
  // Blocks until that connect has ended, including its waits for a full server. A future yields
  // its result once, so the entry is removed even when the connect failed.
  cdir_conn_result r = side->pending.front().get();
  side->pending.erase(side->pending.begin());
  if (r.cli == nullptr && e != nullptr) errp_assign(e, &r.err);
  return conn_check(ctx, std::move(r.cli), e);
}

int endpoint_remote_setup(libcdir_ctx* ctx, cdir_side* side, errp* e) {
  std::unique_ptr<vozo_cli> c = vozo_conn_init(ctx, side->url_resolved.c_str(), side->bs_share, e);
  if (c == nullptr) return -1;
  side->root = side->uinfo.path.empty() ? "/" : side->uinfo.path;
  if (vozo_cli_stat(c.get(), side->root, 0, &side->root_stat) != 0) {
    int32_t code = c->err.code;
    if (code != VERR_FILE_NOT_FOUND && code != VERR_PATH_NOT_FOUND) {
      LOG2(LOG2_ERR, kTag, "stat [%s] eno=%d error: %s", side->root.c_str(), code, errp_str(&c->err));
      errp_assign(e, &c->err);
      vozo_cli_exit(std::move(c));
      return -1;
    }
    // A missing root is no failure here: `e` is filled, yet set-up goes on and can return 0.
    // Callers must judge by the return value and `not_exist`, not by `e`.
    side->not_exist = 1;
    // Brackets keep an IPv6 host apart from the port: `::1` is shown as `[::1]:PORT`.
    const std::string host = c->host.find(':') != std::string::npos ? "[" + c->host + "]" : c->host;
    ERRP_SET(e, code, "%s:%d%s: %s", host.c_str(), c->port, side->root.c_str(), errp_str(&c->err));
  }
  if (vozo_cli_statfs(c.get(), side->root, &side->statfs, nullptr) != 0) {
    LOG2(LOG2_ERR, kTag, "statfs [%s] eno=%d error: %s", side->root.c_str(), c->err.code, errp_str(&c->err));
    errp_assign(e, &c->err);
    vozo_cli_exit(std::move(c));
    return -1;
  }
  side->is_posix = c->srv_windows ? 0 : 1;
  if (side == &ctx->dst && side->is_posix != 0 && remote_default_owner(ctx, c.get(), e) != 0) {
    vozo_cli_exit(std::move(c));
    return -1;
  }
  side->os_type = static_cast<uint8_t>(c->os_type & 0xff);
  side->owners = c->is_root != 0 ? 1 : 0;
  // Handed over last, so a failed set-up leaves no new context in the side, though the root fields
  // may already be filled.
  side->cli = std::move(c);
  return 0;
}

int endpoint_remote_fail(libcdir_ctx* ctx, const vremote_cli& h, const errp& err, errp* out) {
  // `err` may be the very object `out` points to; then there is nothing to copy.
  if (out != nullptr && out != &err) errp_assign(out, &err);
  if (!h.interrupted() && !cdir_need_exit(ctx)) cdir_verr_check_errp(ctx, err);
  return -1;
}
