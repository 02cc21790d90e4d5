// Engine lifecycle. The checks on the run parameters that need no endpoint
// are made here; the endpoints, the walk and the worker threads are not
// built yet, so every valid open currently fails with VERR_NOT_IMPLEMENTED.
#include "libcdir/libcdir.h"

#include <atomic>

#include "libcdir/exit_code.h"
#include "liblog/log2.h"
#include "libpal/err/check.h"

struct libcdir_ctx {
  // Written 0 -> 1 only, by any thread or a signal handler.
  std::atomic<uint32_t> user_stop{0};
  std::atomic<uint32_t> error_stop{0};
  std::atomic<int32_t> last_error{0};  // exit category of the last recorded error
};

namespace {

// Source and destination must be distinct for the modes that write.
bool urls_are_usable(const libcdir_param* param) {
  if (param->mode != LIBCDIR_MODE_COPY && param->mode != LIBCDIR_MODE_SYNC) return true;
  return param->o_url && *param->o_url != *param->i_url;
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
  PL_ASSERT(param->i_url.has_value());
  if (!urls_are_usable(param)) {
    LOG2(LOG2_ERR, "cdir", "The source url and destination url cannot be the same");
    ERRP_SET(&param->errp, VERR_GENERAL_FAILURE, "The source url and destination url cannot be the same");
    return nullptr;
  }
  // The engine plugs in here: build the context, classify both endpoints,
  // open their readers and writers and start the work, queue and timer
  // threads. Until then an open fails with "not implemented".
  ERRP_SET(&param->errp, VERR_NOT_IMPLEMENTED, "%s", verr2str(VERR_NOT_IMPLEMENTED));
  return nullptr;
}

int libcdir_wait_stop(libcdir_ctx* ctx) {
  PL_ASSERT(ctx != nullptr);
  LOG2(LOG2_DBG, "cdir", "==>");
  if (ctx->user_stop.load()) {
    ctx->last_error = LIBCDIR_ENO_USER_CANCEL;
  } else if (!ctx->error_stop.load()) {
    ctx->last_error = 0;
  }
  return -ctx->last_error.load();
}

int libcdir_close(libcdir_ctx* ctx) {
  LOG2(LOG2_DBG, "cdir", "==>");
  delete ctx;
  return 0;
}

int libcdir_stop(libcdir_ctx* ctx) {
  if (ctx == nullptr) return 0;
  ctx->user_stop.store(1);
  return 0;
}
