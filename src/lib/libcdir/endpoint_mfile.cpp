// Batched small-file operations of one side over the local batch or the
// daemon's.
#include "libcdir/endpoint_mfile.h"

#include <algorithm>

#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint.h"
#include "libcdir/endpoint_remote.h"
#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libqvsd/vozo_cli_call.h"
#include "librdir/mfile.h"

namespace {

vozo_mfile_param remote_param(const mfile_opt& opt) {
  vozo_mfile_param p;
  p.max_mfile_size = static_cast<int32_t>(opt.max_mfile_size);
  p.timeout = static_cast<int32_t>(opt.timeout);
  p.del_flag = opt.del_flag;
  p.uid = opt.uid;
  p.gid = opt.gid;
  p.file_mode = opt.file_mode;
  p.dir_mode = opt.dir_mode;
  return p;
}

vmfile* remote_open(libcdir_ctx* ctx, cdir_side* side, const mfile_opt& opt) {
  auto h = std::make_unique<vmfile>();
  h->is_local = 0;
  h->ctx = ctx;
  h->err = opt.errp;
  h->url = side->url_resolved;
  h->rparam = remote_param(opt);
  h->remote.watch(&ctx->user_stop, &ctx->error_stop);
  h->remote.set_reconnect_ms(ctx->reconnect_ms);
  h->remote.reset(endpoint_remote_take(ctx, side, opt.errp));
  vozo_cli* c = h->remote.get();
  if (c == nullptr) {
    cdir_verr_check(ctx, opt.errp != nullptr && opt.errp->code != 0 ? opt.errp->code : VERR_GENERAL_FAILURE);
    return nullptr;
  }
  if (vozo_cli_mfile_open(c, h->rparam) != 0) {
    LOG2(LOG2_ERR, "cdir", "mfile_open eno=%d [%s]", c->err.code, errp_str(&c->err));
    endpoint_remote_fail(ctx, h->remote, c->err, opt.errp);
    return nullptr;
  }
  return h.release();
}

// After a failed remote call: a broken connection is made anew under the
// reconnect rule and the batch opened again on it, nothing recorded (what
// went out on the old connection is gone: vmfile_generation tells the
// caller); any other failure is recorded. -1.
int renew_or_fail(vmfile* h) {
  errp err;
  vremote_outage outage;
  for (;;) {
    if (vozo_reconnect_rule(&h->remote, h->url, &err, &outage) != 0)
      return endpoint_remote_fail(h->ctx, h->remote, err, h->err);
    vozo_cli* c = h->remote.get();
    if (vozo_cli_mfile_open(c, h->rparam) == 0) return -1;
    LOG2(LOG2_ERR, "cdir", "mfile_open eno=%d [%s]", c->err.code, errp_str(&c->err));
  }
}

// Results of an earlier client context are gone with it.
void forget_stale_results(vmfile* h) {
  if (h->results_generation == h->remote.generation()) return;
  h->results.clear();
  h->results_generation = h->remote.generation();
}

// What reading one answer ahead gave.
enum class answer { POSTED, RESULTS, NO_RESULTS };

// Reads the oldest answer in flight on `c`: a post's acknowledgement, or
// results kept in h->results. A failure leaves nothing in flight: after a
// refused post the answers behind it cannot be matched to their batches.
int read_ahead(vmfile* h, vozo_cli* c, answer* what) {
  bool results = false;
  std::string_view reply;
  if (vozo_cli_mfile_next(c, &results, &reply) != 0) {
    LOG2(LOG2_ERR, "cdir", "mfile results eno=%d [%s]", c->err.code, errp_str(&c->err));
    // A refusal, not a broken connection: what was in flight with it is
    // not posted again on the next one.
    if (vozo_check_set_error(c, nullptr) != 0) h->given_up_generation = h->remote.generation();
    vozo_cli_drop_inflight(c, VOZO_NET_ERR);
    return -1;
  }
  if (!results) {
    *what = answer::POSTED;
  } else if (reply.empty()) {
    *what = answer::NO_RESULTS;
  } else {
    h->results.emplace_back(reply);
    *what = answer::RESULTS;
  }
  return 0;
}

// Posts on `c` once what is in flight leaves room, then asks for its
// results when that fits too (else the collection asks).
int post_on(vmfile* h, vozo_cli* c, int cmd, const std::string& dir, std::string_view list, uint32_t results_len) {
  forget_stale_results(h);
  answer what;
  while (!c->inflight.empty() && !vozo_cli_mfile_may_post(c, dir.size(), list.size())) {
    if (read_ahead(h, c, &what) != 0) return -1;
  }
  if (vozo_cli_mfile_post(c, cmd, dir, list) != 0) return -1;
  if (results_len == 0 || !vozo_cli_mfile_may_ask(c, results_len)) return 0;
  return vozo_cli_mfile_ask(c, results_len);
}

// The next results on `c` into `buf`: read ahead already, or the next
// answers in flight (a results request sent when none is). 0 when the
// server had none within its wait, -1 on failure.
int remote_results(vmfile* h, vozo_cli* c, char* buf, uint32_t len) {
  forget_stale_results(h);
  while (h->results.empty()) {
    if (vozo_cli_mfile_asked(c) == 0 && vozo_cli_mfile_ask(c, len) != 0) return -1;
    answer what;
    if (read_ahead(h, c, &what) != 0) return -1;
    if (what == answer::NO_RESULTS) return 0;
  }
  std::string& chunk = h->results.front();
  const size_t n = std::min<size_t>(chunk.size(), len);
  chunk.copy(buf, n);
  // Like the local batch's read, the results are followed by a zero when
  // there is room (not counted).
  if (n < len) buf[n] = '\0';
  if (n == chunk.size()) {
    h->results.pop_front();
  } else {
    chunk.erase(0, n);
  }
  return static_cast<int>(n);
}

int remote_call(vmfile* h, int cmd, const char* dir, std::string_view list, uint32_t results_len) {
  if (cmd == MFILE_DEL_DIR_LIST || cmd == MFILE_DEL_DIR_DIRS) {
    LOG2(LOG2_ERR, "cdir", "invaild type=%d", cmd);
    if (h->err != nullptr) ERRP_SET(h->err, VERR_NOT_SUPPORTED, "invaild type=%d", cmd);
    cdir_verr_check(h->ctx, VERR_NOT_SUPPORTED);
    return -1;
  }
  vozo_cli* c = h->remote.get();
  if (c == nullptr) return endpoint_remote_fail(h->ctx, h->remote, h->remote.last_error(), h->err);
  const std::string d = dir != nullptr ? dir : "";
  if (post_on(h, c, cmd, d, list.substr(0, list.find('\0')), results_len) == 0) return 0;
  LOG2(LOG2_ERR, "cdir", "[%s] dir=%s eno=%d [%s]\n", libmfile_cmd_name(cmd), d.c_str(), c->err.code,
       errp_str(&c->err));
  return renew_or_fail(h);
}

}  // namespace

vmfile* vmfile_open(libcdir_ctx* ctx, cdir_side* side, const mfile_opt& opt) {
  if (side->is_local == 0) return remote_open(ctx, side, opt);
  libmfile* local = libmfile_open(opt);
  if (local == nullptr) {
    cdir_verr_check(ctx, opt.errp != nullptr && opt.errp->code != 0 ? opt.errp->code : VERR_GENERAL_FAILURE);
    return nullptr;
  }
  auto* h = new vmfile;
  h->ctx = ctx;
  h->err = opt.errp;
  h->url = side->url;
  h->local = local;
  return h;
}

int vmfile_call_cmd(vmfile* h, int cmd, const char* dir, std::string_view list, uint32_t results_len) {
  if (h->is_local == 0) return remote_call(h, cmd, dir, list, results_len);
  if (libmfile_call_cmd(h->local, cmd, dir, list) != 0) {
    cdir_verr_check(h->ctx, VERR_GENERAL_FAILURE);
    return -1;
  }
  return 0;
}

int vmfile_list_ret(vmfile* h, char* buf, uint32_t len, const char* op_name) {
  const int64_t blen = len;
  const int ret = endpoint_wait_read(
      h->ctx, h->is_local != 0,
      [&] {
        if (h->is_local != 0) {
          const int n = libmfile_get_list_ret(h->local, buf, len, op_name);
          if (n < 0) cdir_verr_check(h->ctx, n);
          return n;
        }
        vozo_cli* c = h->remote.get();
        const int n = c != nullptr ? remote_results(h, c, buf, len) : -1;
        if (n >= 0) return n;
        if (c != nullptr && vozo_check_set_error(c, nullptr) == 0) return renew_or_fail(h);
        endpoint_remote_fail(h->ctx, h->remote, h->remote.last_error(), nullptr);
        return n;
      },
      [&] {
        LOG2(LOG2_ERR, "cdir", "%s read_timeout max_timeout=%d", op_name, static_cast<int>(h->ctx->max_read_timeout));
      });
  if (ret > 0) PL_ASSERT(ret<=blen);
  return ret;
}

uint64_t vmfile_generation(const vmfile* h) { return h->is_local != 0 ? 0 : h->remote.generation(); }

bool vmfile_given_up(const vmfile* h, uint64_t generation) {
  return h->is_local == 0 && generation != 0 && h->given_up_generation == generation;
}

void vmfile_interrupt(vmfile* h) {
  if (h->is_local == 0) h->remote.interrupt();
}

void vmfile_close(vmfile* h) {
  if (h == nullptr) return;
  if (h->is_local != 0) {
    libmfile_close(h->local);
  } else if (h->remote.get() != nullptr && !h->remote.interrupted()) {
    vozo_cli_mfile_close(h->remote.get());
  }
  delete h;  // the client context goes with the handle
}
