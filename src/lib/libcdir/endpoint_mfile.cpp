// Batched small-file operations of one side over the local batch.
#include "libcdir/endpoint_mfile.h"

#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint.h"
#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "librdir/mfile.h"

vmfile* vmfile_open(libcdir_ctx* ctx, cdir_side* side, const mfile_opt& opt) {
  if (endpoint_remote_unavailable(side->is_local, opt.errp) != 0) {
    cdir_verr_check(ctx, VERR_NOT_IMPLEMENTED);
    return nullptr;
  }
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

int vmfile_call_cmd(vmfile* h, int cmd, const char* dir, const char* list) {
  if (libmfile_call_cmd(h->local, cmd, dir, list) != 0) {
    cdir_verr_check(h->ctx, VERR_GENERAL_FAILURE);
    return -1;
  }
  return 0;
}

int vmfile_list_ret(vmfile* h, char* buf, uint32_t len, const char* op_name) {
  const int64_t blen = len;
  const int64_t start = os_clock_ms();
  for (;;) {
    int ret = libmfile_get_list_ret(h->local, buf, len, op_name);
    if (ret < 0) {
      cdir_verr_check(h->ctx, ret);
      return -1;
    }
    if (ret > 0) {
      PL_ASSERT(ret<=blen);
      return ret;
    }
    if (cdir_need_exit(h->ctx)) return -1;
    if (os_clock_ms() - start >= h->ctx->max_read_timeout) {
      LOG2(LOG2_ERR, "cdir", "%s read_timeout max_timeout=%d", op_name, static_cast<int>(h->ctx->max_read_timeout));
      cdir_verr_check(h->ctx, VERR_TIMEOUT);
      return -1;
    }
    os_sleep_ms(1);
  }
}

void vmfile_interrupt(vmfile* /*h*/) {}

void vmfile_close(vmfile* h) {
  if (h == nullptr) return;
  libmfile_close(h->local);
  delete h;
}
