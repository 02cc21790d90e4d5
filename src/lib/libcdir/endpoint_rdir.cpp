// Directory reader of one side over the local enumerator or the daemon's.
#include "libcdir/endpoint_rdir.h"

#include <cerrno>

#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint.h"
#include "libcdir/endpoint_remote.h"
#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libpal/os/entry.h"
#include "libqvsd/vozo_cli_path.h"
#include "librdir/rdir.h"

namespace {

vozo_rdir_param remote_param(const rdir_opt& opt) {
  vozo_rdir_param p;
  p.flag = opt.flag;
  p.timeout = opt.timeout;
  p.include = opt.include;
  p.exclude = opt.exclude;
  p.dir_include = opt.dir_include;
  p.dir_exclude = opt.dir_exclude;
  p.misc_exclude = opt.misc_exclude;
  return p;
}

vrdir* remote_open(libcdir_ctx* ctx, cdir_side* side, const rdir_opt& opt, bool create_root) {
  auto h = std::make_unique<vrdir>();
  h->is_local = 0;
  h->ctx = ctx;
  h->url = side->url_resolved;
  h->root = side->root;
  h->rparam = remote_param(opt);
  h->remote.watch(&ctx->user_stop, &ctx->error_stop);
  h->remote.set_reconnect_ms(ctx->reconnect_ms);
  h->remote.reset(endpoint_remote_take(ctx, side, opt.errp));
  vozo_cli* c = h->remote.get();
  if (c == nullptr) {
    cdir_verr_check(ctx, opt.errp != nullptr && opt.errp->code != 0 ? opt.errp->code : VERR_GENERAL_FAILURE);
    return nullptr;
  }
  if (create_root && side->not_exist != 0) {
    if (vozo_cli_mkdirs(c, h->root) != 0) {
      LOG2(LOG2_ERR, "cdir", "mkdirs [%s] eno=%d error: %s", h->root.c_str(), c->err.code, errp_str(&c->err));
      endpoint_remote_fail(ctx, h->remote, c->err, opt.errp);
      return nullptr;
    }
    side->not_exist = 0;
    side->is_dir = 1;
  }
  if (vozo_cli_rdir_open(c, h->root, h->rparam) != 0) {
    LOG2(LOG2_ERR, "cdir", "rdir_open [%s] eno=%d error: %s", h->root.c_str(), c->err.code, errp_str(&c->err));
    endpoint_remote_fail(ctx, h->remote, c->err, opt.errp);
    return nullptr;
  }
  return h.release();
}

int remote_enum(vrdir* h, const char* dir) {
  errp err;
  const int ret = vremote_call(
      &h->remote, h->url, &err, [&](vozo_cli* c) { return vozo_cli_rdir_enum(c, dir); },
      [&](vozo_cli* c) {
        LOG2(LOG2_ERR, "cdir", "vozo_rdir_enum=[%s] eno=%d [%s]\n", dir, c->err.code, errp_str(&c->err));
      },
      [&](vozo_cli* c) { return vozo_cli_rdir_open(c, h->root, h->rparam); });
  return ret == 0 ? 0 : endpoint_remote_fail(h->ctx, h->remote, err, nullptr);
}

}  // namespace

vrdir* vrdir_open(libcdir_ctx* ctx, cdir_side* side, const rdir_opt& opt, bool create_root) {
  if (side->is_local == 0) return remote_open(ctx, side, opt, create_root);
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
    side->made = 1;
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
  if (h->is_local == 0) return remote_enum(h, dir);
  if (librdir_enum_dir(h->local, dir) != 0) {
    cdir_verr_check(h->ctx, VERR_GENERAL_FAILURE);
    return -1;
  }
  return 0;
}

int vrdir_read_item_list(vrdir* h, char* buf, uint32_t len) {
  PL_CHK_ASSERT(len > 1, -1);
  const int64_t blen = len;
  const int ret = endpoint_wait_read(
      h->ctx, h->is_local != 0,
      [&] {
        if (h->is_local != 0) {
          const int n = librdir_read_item_list(h->local, buf, len - 1);
          if (n < 0) cdir_verr_check(h->ctx, n);
          return n;
        }
        vozo_cli* c = h->remote.get();
        const int n = c != nullptr ? vozo_cli_rdir_read(c, buf, len - 1) : -1;
        if (n < 0) endpoint_remote_fail(h->ctx, h->remote, h->remote.last_error(), nullptr);
        return n;
      },
      [&] {
        LOG2(LOG2_ERR, "cdir", "read_timeout max_read_timeout=%d", static_cast<int>(h->ctx->max_read_timeout));
      });
  if (ret > 0) {
    PL_ASSERT(ret<blen);
    buf[ret] = '\0';
  }
  return ret;
}

void vrdir_interrupt(vrdir* h) {
  if (h->is_local == 0) h->remote.interrupt();
}

void vrdir_close(vrdir* h) {
  if (h == nullptr) return;
  if (h->is_local != 0) {
    librdir_close(h->local);
  } else if (h->remote.get() != nullptr && !h->remote.interrupted()) {
    vozo_cli_rdir_close(h->remote.get());
  }
  delete h;  // the client context goes with the handle
}
