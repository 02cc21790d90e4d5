// Opening steps of a run: classification of both sides, per-mode decisions,
// endpoint handles and the work thread.
#include "libcdir/cdir_env.h"

#include <cerrno>
#include <cstdio>
#include <future>

#include "libcdir/cdir_copy.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_nest.h"
#include "libcdir/cdir_time_window.h"
#include "libcdir/cdir_walk.h"
#include "libcdir/endpoint.h"
#include "libcdir/endpoint_rdir.h"
#include "liblog/log2.h"
#include "libpal/comm/thread.h"
#include "libpal/err/verr.h"
#include "libpal/utils/timer.h"

namespace {

// Logs `text` at error level under `func` and leaves it in `e` with `code`.
int fail_code(errp* e, const char* func, int32_t code, const std::string& text) {
  log2_print(nullptr, LOG2_ERR, "cdir", __FILE__, __LINE__, func, "%s", text.c_str());
  errp_set(e, __FILE__, __LINE__, func, code, "%s", text.c_str());
  return -1;
}

int fail(errp* e, const char* func, const std::string& text) { return fail_code(e, func, VERR_GENERAL_FAILURE, text); }

// `fmt` must hold at most two %s conversions. With only one, snprintf ignores the spare argument,
// which is why `b` may be left out. Text beyond 8191 characters is cut off.
std::string text_of(const char* fmt, const char* a, const char* b = "") {
  char buf[8192];
  snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

std::string mode_not_supported(uint32_t mode) {
  char buf[64];
  snprintf(buf, sizeof buf, "Mode=%d not supported", static_cast<int>(mode));
  return buf;
}

// The list output of the ls mode: standard output, nothing, or a file. A
// file that cannot be opened fails the run before it starts: a listing
// that goes nowhere must not end as a success.
int open_list_output(libcdir_ctx* ctx, const libcdir_param* param, errp* e) {
  if (!param->olist || *param->olist == "stdout") {
    ctx->list_out.reset(stdout);
    return 0;
  }
  if (*param->olist == "none") return 0;
  const char* path = param->olist->c_str();
  if (param->olist->empty()) {
    fail_code(e, "open_list_output", VERR_INVALID_PARAMETER, "empty olist=: name a file, stdout or none");
    return -1;
  }
  ctx->list_out.reset(fopen(path, "w+"));
  if (ctx->list_out == nullptr) {
    const std::string why = os_last_errno_str();
    fail_code(e, "open_list_output", VERR_INVALID_PARAMETER, text_of("invalid olist=%s: %s", path, why.c_str()));
    return -1;
  }
  return 0;
}

// Hard-link detection for one side's listings.
void enable_hardlinks(cdir_side* side) {
  // The side owns the table and its parser only borrows the pointer, so the table has to be made
  // first and must stay for as long as the side is parsed. Each side has its own, which keeps the
  // links of source and destination apart.
  side->hlinks = std::make_unique<stat_hlink_table>();
  side->parse.detect_hardlinks = 1;
  side->parse.hlinks = side->hlinks.get();
}

void stat_timer(pl_timer_cb_ctx* tctx) { cdir_stat_progress(static_cast<libcdir_ctx*>(tctx->arg)); }

// Source directory reader of the ls mode, and its collector in recursive mode.
int dir_ls_init(libcdir_ctx* ctx, libcdir_param* param) {
  errp* e = &param->errp;
  ctx->src.rdir.reset(vrdir_open(ctx, &ctx->src, param->i_enum, false));
  if (ctx->src.rdir == nullptr) {
    std::string text = text_of("vrdir_open [%s] error: %s", cdir_side_shown(ctx->src).c_str(), errp_str(e));
    log2_print(nullptr, LOG2_ERR, "cdir", __FILE__, __LINE__, "dir_ls_init", "%s", text.c_str());
    if (e->code == 0) errp_set(e, __FILE__, __LINE__, "dir_ls_init", VERR_GENERAL_FAILURE, "%s", text.c_str());
    return -1;
  }
  if ((param->i_enum.flag & RDIR_F_RECURSIVE) != 0) {
    ctx->src.rdir2.reset(cdir_rdir2_start(ctx, true));
    if (ctx->src.rdir2 == nullptr) return fail(e, "dir_ls_init", "i_rdir2_work start failed");
  }
  return 0;
}

// The work thread and the progress task.
int start_walk(libcdir_ctx* ctx, libcdir_param* param) {
  errp* e = &param->errp;
  ctx->work_thread.reset(os_thread_init2("cdir_work", cdir_work_thread_proc, ctx, 0, 0));
  if (ctx->work_thread == nullptr) {
    return fail(e, "dir_cp_sync_init", std::string("os_thread_init cdir_work error: ") + os_last_errno_str());
  }
  if (pl_timer_task_post_after(ctx->timer.get(), "stat_timer", 100, 1000, true, stat_timer, ctx) == nullptr) {
    return fail(e, "dir_cp_sync_init", "stat_timer start failed");
  }
  return 0;
}

}  // namespace

// The flags are cleared first, so a repeated call leaves nothing behind. Non-POSIX to POSIX sets
// need_posix_id and need_posix_mode, POSIX to non-POSIX sets is_posix_2_win, and POSIX to POSIX
// sets need_posix_id if at least one side is remote. Two local POSIX sides, or two non-POSIX
// sides, leave all three at 0.
void cdir_init_posix_flag(libcdir_ctx* ctx) {
  const bool src_posix = ctx->src.is_posix != 0;
  const bool dst_posix = ctx->dst.is_posix != 0;
  ctx->dst_posix = dst_posix ? 1 : 0;
  ctx->need_posix_id = 0;
  ctx->need_posix_mode = 0;
  ctx->is_posix_2_win = 0;
  if (!src_posix && dst_posix) {
    ctx->need_posix_id = 1;
    ctx->need_posix_mode = 1;
  } else if (src_posix && !dst_posix) {
    ctx->is_posix_2_win = 1;
  } else if (src_posix && dst_posix && (ctx->src.is_local == 0 || ctx->dst.is_local == 0)) {
    ctx->need_posix_id = 1;
  }
  LOG2(LOG2_DBG, "cdir", "need_posix_id=%d need_posix_mode=%d is_posix_2_win=%d", ctx->need_posix_id,
       ctx->need_posix_mode, ctx->is_posix_2_win);
}

int libcdir_init_env(libcdir_ctx* ctx, libcdir_param* param) {
  errp* e = &param->errp;
  if (ctx->mode == LIBCDIR_MODE_LS && open_list_output(ctx, param, e) != 0) return -1;
  const uint32_t read_timeout = param->max_read_timeout;
  if (url_init_resolve(&ctx->src, param->i_url->c_str(), read_timeout, e) != 0) return -1;
  // With two remote sides, the destination's set-up (connect, login,
  // round-trip measurement, stats) runs beside the source's.
  errp dst_err;
  std::future<int> dst_setup;
  if (param->o_url) {
    if (url_init_resolve(&ctx->dst, param->o_url->c_str(), read_timeout, e) != 0) return -1;
    if (ctx->src.is_local == 0 && ctx->dst.is_local == 0) {
      dst_setup = std::async(std::launch::async, [ctx, &dst_err] { return url_init_get_info(ctx, &ctx->dst, &dst_err); });
    }
  }
  const int src_ret = url_init_get_info(ctx, &ctx->src, e);
  // (A future is no longer valid once its result has been taken.)
  const bool dst_done = dst_setup.valid();
  const int dst_ret = dst_done ? dst_setup.get() : 0;
  if (src_ret != 0) return -1;
  if (ctx->mode != LIBCDIR_MODE_STATFS && ctx->src.not_exist != 0) {
    LOG2(LOG2_ERR, "cdir", "i_dir=[%s] error: not exist", ctx->src.url.c_str());
    return -1;
  }
  if (ctx->src.not_exist == 0 && ctx->src.is_dir == 0) ctx->src_is_file = 1;
  LOG2(LOG2_DBG, "cdir", "i_url=[%s]", ctx->src.root.c_str());
  if (param->o_url) {
    if (!dst_done && url_init_get_info(ctx, &ctx->dst, e) != 0) return -1;
    if (dst_ret != 0) {
      errp_assign(e, &dst_err);
      return -1;
    }
    LOG2(LOG2_DBG, "cdir", "o_url=[%s]", ctx->dst.root.c_str());
  }
  if (ctx->mode == LIBCDIR_MODE_COPY || ctx->mode == LIBCDIR_MODE_SYNC) {
    const std::string nested = cdir_nesting_fault(ctx, param->i_enum);
    if (!nested.empty()) return fail(e, "libcdir_init_env", nested);
  }
  switch (ctx->mode) {
    case LIBCDIR_MODE_COPY:
      LOG2(LOG2_DBG, "cdir", "cp if=[%s] of=[%s]\n", ctx->src.root.c_str(), ctx->dst.root.c_str());
      if (ctx->sub_mode == LIBCDIR_SUB_DEFAULT) ctx->sub_mode = LIBCDIR_SUB_COPY_OVERWRITE;
      cdir_init_posix_flag(ctx);
      break;
    case LIBCDIR_MODE_SYNC:
      LOG2(LOG2_DBG, "cdir", "sync if=[%s] of=[%s]\n", ctx->src.root.c_str(), ctx->dst.root.c_str());
      if (ctx->sub_mode == LIBCDIR_SUB_DEFAULT) ctx->sub_mode = LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE;
      cdir_init_posix_flag(ctx);
      break;
    case LIBCDIR_MODE_LS:
      LOG2(LOG2_DBG, "cdir", "list_dir=[%s]", ctx->src.root.c_str());
      break;
    default:
      break;
  }
  if (ctx->mode == LIBCDIR_MODE_COPY || ctx->mode == LIBCDIR_MODE_SYNC) {
    // A cp that overwrites compares no files, yet it lists the destination
    // too: a directory meeting a file there (or the reverse) is then found
    // before anything is written or sent, alike in a dry run and a real one.
    const bool overwrite = ctx->mode == LIBCDIR_MODE_COPY && ctx->sub_mode == LIBCDIR_SUB_COPY_OVERWRITE;
    ctx->need_compare = 1;
    // A dry run must not create a missing destination root just to list it:
    // with nothing there, every entry is new and nothing needs comparing.
    if (cdir_dry_run(ctx) && ctx->dst.not_exist != 0) ctx->need_compare = 0;
    if (ctx->is_posix_2_win != 0) {
      ctx->src.parse.windows_target = 1;
      ctx->dst.parse.windows_target = 1;
    }
    if ((ctx->i_enum_flag & RDIR_F_HARDLINKS) != 0) {
      enable_hardlinks(&ctx->src);
      if (ctx->need_compare != 0 && !overwrite) enable_hardlinks(&ctx->dst);
    }
  }
  ctx->direction = (ctx->src.is_local != 0 ? 0u : 1u) | (ctx->dst.is_local != 0 ? 0u : 2u);
  ctx->time_window = cdir_time_window_choose(param->time_window, ctx->src.statfs.fs_type, ctx->dst.statfs.fs_type);
  LOG2(LOG2_DBG, "cdir", "time_window=%lld (fs [%s] [%s])", static_cast<long long>(ctx->time_window),
       ctx->src.statfs.fs_type.c_str(), ctx->dst.statfs.fs_type.c_str());
  for (rdir_opt* opt : {&param->i_enum, &param->o_enum}) {
    opt->thread_ctx = param->thread_ctx;
    opt->errp = e;
  }
  param->mfile_opt.max_mfile_size = static_cast<uint32_t>(ctx->max_mfile_size);
  param->mfile_opt.uid = ctx->default_uid;
  param->mfile_opt.gid = ctx->default_gid;
  // Directories a remote pairing creates get the configured directory mode.
  param->mfile_opt.file_mode = ctx->default_fmode;
  param->mfile_opt.dir_mode = ctx->default_dmode;
  param->mfile_opt.errp = e;
  return 0;
}

int dir_cp_sync_init(libcdir_ctx* ctx, libcdir_param* param) {
  errp* e = &param->errp;
  if (ctx->mode == LIBCDIR_MODE_STATFS) return 0;
  const bool copy_or_sync = ctx->mode == LIBCDIR_MODE_COPY || ctx->mode == LIBCDIR_MODE_SYNC;
  if (ctx->src_is_file != 0) {
    ctx->stat.total_size = ctx->src.root_stat.size;
    if (!copy_or_sync) return fail(e, "libcdir_init_2", mode_not_supported(ctx->mode));
  } else if (copy_or_sync) {
    if (ctx->dst.not_exist == 0 && ctx->dst.is_dir == 0) {
      return fail(e, "dir_cp_sync_init", text_of("out_dir [%s] is_file", cdir_side_shown(ctx->dst).c_str()));
    }
  } else if (ctx->mode == LIBCDIR_MODE_LS) {
    if (dir_ls_init(ctx, param) != 0) return -1;
    return start_walk(ctx, param);
  } else {
    return fail(e, "dir_cp_sync_init", mode_not_supported(ctx->mode));
  }
  // Copy and sync: endpoint handles, then the single-file thread or the walk.
  if (cdir_copy_sync_open(ctx, param) != 0) return -1;
  if (ctx->src_is_file != 0) {
    if (pl_timer_task_post_after(ctx->timer.get(), "stat_timer", 100, 1000, true, stat_timer, ctx) == nullptr) {
      return fail(e, "dir_cp_sync_init", "stat_timer start failed");
    }
    return 0;
  }
  return start_walk(ctx, param);
}
