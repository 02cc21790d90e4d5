// Directory reader of one side over the local enumerator.
#include "libcdir/endpoint_rdir.h"

#include <cerrno>

#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint.h"
#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libpal/os/entry.h"
#include "librdir/rdir.h"

vrdir* vrdir_open(libcdir_ctx* ctx, cdir_side* side, const rdir_opt& opt, bool create_root) {
  if (endpoint_remote_unavailable(side->is_local, opt.errp) != 0) {
    cdir_verr_check(ctx, VERR_NOT_IMPLEMENTED);
    return nullptr;
  }
  if (create_root && side->not_exist != 0) {
    if (os_mkdir_p(side->root.c_str()) != 0) {
      const int saved = errno;
      const int32_t code = os_verr_get(saved);
      errno = saved;
      LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "mkdirs [%s] eno=%d error: ", side->root.c_str(), code);
      char text[256];
      ERRP_SET(opt.errp, code, "%s", os_errno_str(saved, text, sizeof text));
      cdir_verr_check(ctx, code);
      return nullptr;
    }
    side->not_exist = 0;
    side->is_dir = 1;
  }
  librdir* local = librdir_open(side->root.c_str(), opt);
  if (local == nullptr) {
    cdir_verr_check(ctx, opt.errp != nullptr && opt.errp->code != 0 ? opt.errp->code : VERR_GENERAL_FAILURE);
    return nullptr;
  }
  auto* h = new vrdir;
  h->ctx = ctx;
  h->local = local;
  return h;
}

int vrdir_vozo_cli_rdir_enum(vrdir* h, const char* dir) {
  if (librdir_enum_dir(h->local, dir) != 0) {
    cdir_verr_check(h->ctx, VERR_GENERAL_FAILURE);
    return -1;
  }
  return 0;
}

int vrdir_read_item_list(vrdir* h, char* buf, uint32_t len) {
  PL_CHK_ASSERT(len > 1, -1);
  const int64_t blen = len;
  const int64_t start = os_clock_ms();
  for (;;) {
    int ret = librdir_read_item_list(h->local, buf, len - 1);
    if (ret < 0) {
      cdir_verr_check(h->ctx, ret);
      return -1;
    }
    if (ret > 0) {
      PL_ASSERT(ret<blen);
      buf[ret] = '\0';
      return ret;
    }
    if (cdir_need_exit(h->ctx)) return -1;
    if (os_clock_ms() - start >= h->ctx->max_read_timeout) {
      LOG2(LOG2_ERR, "cdir", "read_timeout max_read_timeout=%d", static_cast<int>(h->ctx->max_read_timeout));
      cdir_verr_check(h->ctx, VERR_TIMEOUT);
      return -1;
    }
    os_sleep_ms(1);
  }
}

void vrdir_interrupt(vrdir* /*h*/) {}

void vrdir_close(vrdir* h) {
  if (h == nullptr) return;
  librdir_close(h->local);
  delete h;
}
