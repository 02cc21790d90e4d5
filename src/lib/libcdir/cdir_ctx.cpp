// Stop test and error recording of a run.
#include "libcdir/cdir_ctx.h"

#include "libcdir/exit_code.h"
#include "liblog/log2.h"
#include "libpal/comm/thread.h"

// Turns failures into a run-wide stop and lets long-running work poll for it. The recording calls
// below pass through verr_record, which maps a code to an exit category and, for four of them,
// goes on to cdir_error_stop to raise the flag tested here. The error stop is tested before the
// user stop, so it is the one logged when both are set.
bool cdir_need_exit(libcdir_ctx* ctx) {
  if (ctx->error_stop.load(std::memory_order_relaxed) != 0) {
    LOG2(LOG2_VERB, "cdir", "error stop exit...");
    return true;
  }
  if (ctx->user_stop.load(std::memory_order_relaxed) != 0) {
    LOG2(LOG2_VERB, "cdir", "user req exit...");
    return true;
  }
  return false;
}

void cdir_pace(libcdir_ctx* ctx, int64_t bytes) {
  if (!ctx->rate.limited() || (ctx->trace & LIBCDIR_TRACE_DRY_RUN) != 0) return;
  // The callback lets a stop request end the wait early.
  ctx->rate.pace(bytes, [ctx] { return cdir_need_exit(ctx); });
}

void cdir_error_stop(libcdir_ctx* ctx, int32_t verr, int32_t eno, std::string_view path, std::string_view text) {
  LOG2(LOG2_DBG, "cdir", "verr=%d [%s] eno=%d need stop!", verr, verr2str(verr), eno);
  // The exchange lets one caller through: if a time-out follows a disk-full error, it returns here
  // and the disk-full reason stays.
  if (ctx->error_stop.exchange(1) != 0) return;
  std::lock_guard<std::mutex> lock(ctx->stop_reason_mu);
  ctx->stop_verr = verr;
  ctx->stop_text = text;
  // A composite path ("file\0stream\0...") names its file first.
  ctx->stop_path = path.substr(0, path.find('\0'));
  // Stored after the reason fields, so a non-zero value means they are already filled in.
  ctx->stop_error.store(eno);
}

namespace {

void verr_record(libcdir_ctx* ctx, int32_t verr, std::string_view path, std::string_view text) {
  int32_t eno = libcdir_verr_2_eno(verr);
  switch (eno) {
    case LIBCDIR_ENO_TIMEOUT:
    case LIBCDIR_ENO_IO:
    case LIBCDIR_ENO_DISK_FULL:
    case LIBCDIR_ENO_READONLY:
      cdir_error_stop(ctx, verr, eno, path, text);
      break;
    default:
      break;
  }
  // Unlike the stop reason, these are overwritten by every later failure.
  ctx->last_error.store(eno);
  ctx->last_verr.store(verr);
}

}  // namespace

void cdir_verr_check(libcdir_ctx* ctx, int32_t verr, std::string_view path) {
  if (!path.empty()) cdir_note_failure(ctx, path, verr2str(verr));
  verr_record(ctx, verr, path, {});
}

std::string cdir_side_shown(const cdir_side& side) {
  return side.is_local != 0 ? side.url : url_safe_hide_fmt(side.url.c_str());
}

void cdir_verr_check_unnamed(libcdir_ctx* ctx, int32_t verr, std::string_view path) {
  verr_record(ctx, verr, path, {});
}

void cdir_note_failure(libcdir_ctx* ctx, std::string_view path, std::string_view reason) {
  // A composite path ("file\0stream\0...") names its file first.
  const std::string_view file = path.substr(0, path.find('\0'));
  // For "a.txt\0s1\0" this passes "a.txt" and "a.txt: REASON".
  ctx->failures.note(file, std::string(file) + ": " + std::string(reason));
}

void cdir_verr_check_errp(libcdir_ctx* ctx, const errp& err) {
  // A zero code is replaced, so a failure is not recorded as success.
  verr_record(ctx, err.code != 0 ? err.code : VERR_GENERAL_FAILURE, {}, err.msg);
}

libcdir_ctx::~libcdir_ctx() {
  // Waits up to 2000 ms; members are destroyed only after this body returns.
  if (work_thread == nullptr || os_thread_wait(work_thread.get(), 2000, nullptr) == 0) return;
  LOG2(LOG2_ERR, "cdir", "os_thead_wait failed ret=%d\n", -2);
  // The walk still runs on this context: make it end before anything it
  // uses is released (the thread's owner waits for it).
  user_stop.store(1);
}
