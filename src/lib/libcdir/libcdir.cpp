// Engine lifecycle: open (checks, context, command queue, pool, timer, then
// the environment and the mode's threads), wait for the end of the run and
// compute the exit status, close in a fixed order, and the stop request.
#include "libcdir/libcdir.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "libcdir/cdir_bsync.h"
#include "libcdir/cdir_batch_pending.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_env.h"
#include "libcdir/cdir_stat_report.h"
#include "libcdir/cdir_walk.h"
#include "libcdir/endpoint_bfile.h"
#include "libcdir/endpoint_mfile.h"
#include "libcdir/endpoint_rdir.h"
#include "libcdir/exit_code.h"
#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/term_colour.h"
#include "libpal/comm/cmder.h"
#include "libpal/comm/queue.h"
#include "libpal/comm/thread.h"
#include "libpal/err/check.h"
#include "libpal/utils/cpu_count.h"
#include "libpal/utils/thread_pool.h"
#include "libpal/utils/timer.h"

namespace {

constexpr const char* kBoldRed = "\033[01;31m";
constexpr const char* kColourEnd = "\033[0m";

// Logs `text` at error level and leaves it in `e` with `code`.
void fail_text(errp* e, int32_t code, const char* text) {
  LOG2(LOG2_ERR, "cdir", "%s", text);
  ERRP_SET(e, code, "%s", text);
}

// Why the endpoints of the run cannot be used, or null: a source is always
// needed, copy and sync need a destination too, and neither may be empty
// (an unset shell variable): an empty path must never stand for the
// working directory.
const char* endpoint_fault(const libcdir_param* param) {
  if (!param->i_url) return "missing if=: the source is required";
  if (param->i_url->empty()) return "empty if=: the source must be a path or URL";
  if (param->mode != LIBCDIR_MODE_COPY && param->mode != LIBCDIR_MODE_SYNC) return nullptr;
  if (!param->o_url) return "missing of=: copy and sync need a destination";
  if (param->o_url->empty()) return "empty of=: the destination must be a path or URL";
  if (*param->o_url == *param->i_url) return "The source url and destination url cannot be the same";
  return nullptr;
}

// A context being opened: closed again when opening fails.
struct ctx_closer {
  void operator()(libcdir_ctx* ctx) const { libcdir_close(ctx); }
};
using opening_ctx = std::unique_ptr<libcdir_ctx, ctx_closer>;

// A privileged copy or sync with extended attributes carries those of the
// privileged namespaces too (file capabilities, security labels, trusted
// attributes), as only such a run may set them; an unprivileged one leaves
// them alone.
void ask_privileged_xattrs(libcdir_param* param) {
  const bool copies = param->mode == LIBCDIR_MODE_COPY || param->mode == LIBCDIR_MODE_SYNC;
  if (!copies || geteuid() != 0) return;
  for (rdir_opt* side : {&param->i_enum, &param->o_enum}) {
    if (side->flag & RDIR_F_XATTR) side->flag |= RDIR_F_PRIV_XATTR;
  }
}

// The context with the copies of the run parameters (libcdir_alloc_ctx).
opening_ctx alloc_ctx(libcdir_param* param) {
  ask_privileged_xattrs(param);
  opening_ctx ctx(new libcdir_ctx);
  ctx->param = param;
  ctx->start_ms = os_clock_ms();
  ctx->mode = param->mode;
  ctx->sub_mode = param->sub_mode;
  ctx->trace = param->trace;
  ctx->ui_mode = param->ui_mode;
  ctx->i_enum_flag = param->i_enum.flag;
  ctx->del_mode = param->del_mode;
  ctx->inplace = param->inplace;
  ctx->default_uname = param->default_uname.value_or("");
  ctx->default_gname = param->default_gname.value_or("");
  ctx->default_fmode = param->default_fmode;
  ctx->default_dmode = param->default_dmode;
  ctx->max_rate = param->max_rate;
  ctx->rate.set_limit(param->max_rate);
  ctx->max_delete = param->max_delete;
  ctx->bs = param->bs;
  ctx->max_mfile_size = param->bs / 2;
  ctx->sync_bs = param->sync_bs;
  ctx->sync_big_bs = static_cast<int64_t>(param->sync_bs) * param->sync_big_factor;
  ctx->sync_cal_timeout = static_cast<int64_t>(param->sync_cal_timeout) * 1000;
  ctx->max_read_timeout = static_cast<int64_t>(param->max_read_timeout) * 1000;
  ctx->reconnect_ms = static_cast<int64_t>(param->reconnect_s) * 1000;
  ctx->err = &param->errp;
  ctx->dst.is_local = 1;
#define ALLOC_LOG(...) log2_print(nullptr, LOG2_DBG, "cdir", __FILE__, __LINE__, "libcdir_alloc_ctx", __VA_ARGS__)
  ALLOC_LOG("bs=%d", ctx->bs);
  ALLOC_LOG("sync_bs=%d", ctx->sync_bs);
  ALLOC_LOG("sync_big_bs=%d", static_cast<int>(ctx->sync_big_bs));
  ALLOC_LOG("sync_cal_timeout=%d", static_cast<int>(param->sync_cal_timeout));
  ALLOC_LOG("max_read_timeout=%d", static_cast<int>(param->max_read_timeout));
#undef ALLOC_LOG
  return ctx;
}

// The four buffers of `bs` bytes. False when memory is short.
bool alloc_buffers(libcdir_ctx* ctx) {
  try {
    const size_t bs = static_cast<size_t>(ctx->bs);
    ctx->src.rbuf.resize(bs);
    ctx->dst.rbuf.resize(bs);
    ctx->cbuf.resize(bs);
    ctx->obuf.resize(bs);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

cdir_owned<cmder> start_cmder(libcdir_ctx* ctx) {
  cmder_param cp;
  cp.user = ctx;
  cp.name = "cdir_cmder";
  cp.msg_proc = cdir_cmd_handler;
  cp.release_proc = cdir_cmd_release;
  return cdir_owned<cmder>(cmder_init(cp));
}

// Sync only: the block sizes must fit each other, and the digest pool runs.
int start_sync_pool(libcdir_ctx* ctx, errp* e) {
  if (ctx->sync_bs <= 0) {
    fail_text(e, VERR_GENERAL_FAILURE, "sync_bs must > 0");
    return -1;
  }
  if (ctx->bs % ctx->sync_bs != 0) {
    char text[128];
    snprintf(text, sizeof text, "sync_bs=%d bs/hash_bs Must be a multiple", ctx->sync_bs);
    fail_text(e, VERR_GENERAL_FAILURE, text);
    return -1;
  }
  if (cdir_bsync_pool_start(ctx) != 0) {
    fail_text(e, VERR_GENERAL_FAILURE, "thread_pool_init failed\n");
    return -1;
  }
  ctx->bsync.reset(cdir_bsync_init(ctx));
  return 0;
}

// Copy and sync of a tree without a rate limit: the copy crew. Local to
// local it has one helper per further processor (at most three); with a
// remote side, whose transfers wait on the network, always three, each
// over connections of its own. Without helpers the run simply copies one
// file at a time.
void start_copy_crew(libcdir_ctx* ctx) {
  const bool copying = ctx->mode == LIBCDIR_MODE_COPY || ctx->mode == LIBCDIR_MODE_SYNC;
  if (!copying || ctx->src_is_file != 0 || ctx->max_rate > 0) return;
  constexpr uint32_t kMaxHelpers = 3;
  const uint32_t helpers =
      ctx->direction == CDIR_DIR_L2L ? std::min<uint32_t>(os_cpu_count(), kMaxHelpers + 1) - 1 : kMaxHelpers;
  if (helpers == 0) return;
  ctx->crew = std::make_unique<work_crew>(helpers, "cdir_copy");
  if (ctx->crew->helpers() == 0) {
    ctx->crew.reset();
    return;
  }
  ctx->crew_handles.resize(ctx->crew->helpers() + 1);
}

// Console end of a run with the summary or counters flag.
void print_summary(libcdir_ctx* ctx) {
  if ((ctx->trace & LIBCDIR_TRACE_SHOW_SUMMARY) != 0) fputs(cdir_stat_human_summary(ctx).c_str(), stderr);
  if ((ctx->trace & LIBCDIR_TRACE_COUNTERS) != 0) {
    fputc('\n', stderr);
    cdir_stat_print_summary(ctx);
  }
  std::string log_path = log2_file_path(nullptr);
  if (!log_path.empty()) fprintf(stderr, "Log=%s\n", log_path.c_str());
  int32_t last = ctx->last_error.load();
  if (last != 0) {
    const bool colour = term_colour_stderr();
    fprintf(stderr, "%slast_errno=%d err: %s\n%s", colour ? kBoldRed : "", -last, libcdir_eno_str(last).c_str(),
            colour ? kColourEnd : "");
  }
  fflush(stderr);
}

}  // namespace

libcdir_ctx* libcdir_open(libcdir_param* param) {
  PL_ASSERT(param != nullptr);
  LOG2(LOG2_DBG, "cdir", "==>");
  param->o_enum.include = param->i_enum.include;
  param->o_enum.exclude = param->i_enum.exclude;
  param->o_enum.dir_include = param->i_enum.dir_include;
  param->o_enum.dir_exclude = param->i_enum.dir_exclude;
  param->o_enum.misc_exclude = param->i_enum.misc_exclude;
  errp* e = &param->errp;
  if (const char* fault = endpoint_fault(param)) {
    fail_text(e, VERR_GENERAL_FAILURE, fault);
    return nullptr;
  }
  if (param->bs <= 0) {
    // A block size that overflowed its 32-bit field (bs=2G and above) or 0.
    fail_text(e, VERR_INVALID_PARAMETER, "invalid bs: the block size must be 1 to 2147483647 bytes");
    return nullptr;
  }
  opening_ctx owned = alloc_ctx(param);
  libcdir_ctx* ctx = owned.get();
  if (cdir_stat_json_open(ctx, param) != 0) {
    LOG2(LOG2_ERR, "cdir", "%s", errp_str(e));
    return nullptr;
  }
  if (!alloc_buffers(ctx)) {
    char text[96];
    snprintf(text, sizeof text, "bs=%d buffers alloc failed", ctx->bs);
    fail_text(e, VERR_NO_MEMORY, text);
    return nullptr;
  }
  // A listing's commands only count and write list lines: the walk runs
  // them itself (cdir_cmd_post) instead of waking a command thread for each.
  if (ctx->mode != LIBCDIR_MODE_LS) ctx->hcmder = start_cmder(ctx);
  if (ctx->mode != LIBCDIR_MODE_LS && ctx->hcmder == nullptr) {
    fail_text(e, VERR_GENERAL_FAILURE, "cmder_init failed");
    return nullptr;
  }
  if (ctx->mode == LIBCDIR_MODE_SYNC && start_sync_pool(ctx, e) != 0) return nullptr;
  pl_timer_param tp;
  tp.name = "timer";
  ctx->timer.reset(pl_timer_init(tp));
  if (ctx->timer == nullptr) {
    fail_text(e, VERR_GENERAL_FAILURE, "pl_timer_init failed");
    return nullptr;
  }
  if (libcdir_init_env(ctx, param) != 0) return nullptr;
  start_copy_crew(ctx);  // before the walk posts its first command
  if (dir_cp_sync_init(ctx, param) != 0) return nullptr;
  ctx->opened.store(1);
  LOG2(LOG2_DBG, "cdir", "<==");
  return owned.release();
}

int libcdir_wait_stop(libcdir_ctx* ctx) {
  PL_ASSERT(ctx != nullptr);
  LOG2(LOG2_DBG, "cdir", "==>");
  if (ctx->mode == LIBCDIR_MODE_STATFS) return cdir_statfs_print(ctx);
  void* result = nullptr;
  int ret = os_thread_wait(ctx->work_thread.get(), -1, &result);
  if (ret != 0) LOG2(LOG2_DBG, "cdir", "os_thread_wait ret=%d error=%d\n", ret, errno);
  LOG2(LOG2_DBG, "cdir", "cmder_wait_idle ...\n");
  while (ctx->hcmder != nullptr && cmder_wait_idle(ctx->hcmder.get(), 1000) != 0) {
  }
  LOG2(LOG2_DBG, "cdir", "cmder_wait_idle exit\n");
  // The last batch's results, with the command thread idle, and the
  // outcomes of the directory times still travelling.
  cdir_batch_drain(ctx);
  if (ctx->dst.is_local == 0 && ctx->dst.bfile != nullptr) vbfile_lutime_settle(ctx->dst.bfile.get());
  pl_timer_clear(ctx->timer.get());
  if (ctx->list_out != nullptr) fflush(ctx->list_out.get());

  const bool user_stop = ctx->user_stop.load() != 0;
  const bool error_stop = ctx->error_stop.load() != 0;
  if (!user_stop && !error_stop) ctx->last_error.store(0);
  if (user_stop) ctx->last_error.store(LIBCDIR_ENO_USER_CANCEL);
  // An error stop never ends as success, even when a later uncategorised
  // error overwrote the category that stopped the run.
  if (!user_stop && error_stop && ctx->last_error.load() == 0) ctx->last_error.store(ctx->stop_error.load());
  // A run that went through to the end with failed entries, or with
  // deletions max_delete refused, reports them.
  if (!user_stop && !error_stop && (cdir_has_failures(ctx) || ctx->stat.del_refused.load() != 0)) {
    ctx->last_error.store(LIBCDIR_ENO_WARNINGS);
  }

  const bool console = ctx->ui_mode == 1;
  if (console && (ctx->trace & LIBCDIR_TRACE_SHOW_PROGRESS) != 0) cdir_progress_tick(ctx, true);
  if (console && (ctx->trace & (LIBCDIR_TRACE_SHOW_SUMMARY | LIBCDIR_TRACE_COUNTERS)) != 0) print_summary(ctx);
  libcdir_dump_stat(ctx);
  const int status = -ctx->last_error.load();
  cdir_stat_json_write(ctx, status);
  return status;
}

int libcdir_close(libcdir_ctx* ctx) {
  LOG2(LOG2_DBG, "cdir", "==>");
  if (ctx == nullptr) return 0;
  // Teardown may log failures into the run's error context: the caller keeps
  // the error that ended the run.
  errp* err = ctx->err;
  errp saved = *err;
  delete ctx;
  *err = saved;
  return 0;
}

int libcdir_stop(libcdir_ctx* ctx) {
  if (ctx == nullptr) return 0;
  ctx->user_stop.store(1);
  for (cdir_side* side : {&ctx->src, &ctx->dst}) {
    if (side->rdir != nullptr) vrdir_interrupt(side->rdir.get());
    if (side->mfile != nullptr) vmfile_interrupt(side->mfile.get());
    if (side->bfile != nullptr) vbfile_interrupt(side->bfile.get());
  }
  return 0;
}
