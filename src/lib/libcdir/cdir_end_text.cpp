// The console's closing line of a run that did not succeed: the error that
// stopped it and the path it concerns, the number of entries that failed in
// a run that went through, or the user's stop.
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_delete_guard.h"
#include "libcdir/cdir_stat.h"
#include "libcdir/exit_code.h"
#include "libcdir/libcdir.h"
#include "libpal/err/verr.h"

std::string libcdir_end_text(libcdir_ctx* ctx, int status) {
  if (status == 0) return {};
  if (status == -LIBCDIR_ENO_USER_CANCEL) return "cancelled by the user";
  if (status == -LIBCDIR_ENO_WARNINGS) {
    const int64_t failed = cdir_failure_count(ctx);
    const std::string refused = cdir_delete_refused_text(ctx);
    if (failed == 0 && !refused.empty()) return refused;
    char text[128];
    snprintf(text, sizeof text, "%" PRId64 " %s failed; flag=summary or the log lists them", failed,
             failed == 1 ? "entry" : "entries");
    return refused.empty() ? std::string(text) : refused + "; " + text;
  }
  int32_t verr = 0;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(ctx->stop_reason_mu);
    verr = ctx->stop_verr;
    path = ctx->stop_path;
  }
  if (verr == 0) verr = ctx->last_verr.load();
  std::string text = verr != 0 ? verr2str(verr) : libcdir_eno_str(-status);
  return path.empty() ? text : path + ": " + text;
}
