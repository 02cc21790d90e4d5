// The console's closing lines of a run that did not succeed: the entries
// that failed, each with its reason, then the error that stopped it and the
// path it concerns, the number of entries that failed in a run that went
// through, or the user's stop.
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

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
    const int64_t named = ctx->failures.noted();
    char text[160];
    snprintf(text, sizeof text, "%" PRId64 " %s failed", failed, failed == 1 ? "entry" : "entries");
    std::string line = text;
    // Failures the walk could not pin to an entry are only in the log.
    if (named < failed) line += named == 0 ? "; the log names them" : "; the log names the others";
    return refused.empty() ? line : refused + "; " + line;
  }
  int32_t verr = 0;
  std::string path;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(ctx->stop_reason_mu);
    verr = ctx->stop_verr;
    path = ctx->stop_path;
    text = ctx->stop_text;
  }
  if (verr == 0) verr = ctx->last_verr.load();
  if (text.empty()) text = verr != 0 ? verr2str(verr) : libcdir_eno_str(-status);
  return path.empty() ? text : path + ": " + text;
}

std::vector<std::string> libcdir_failure_lines(libcdir_ctx* ctx, int status) {
  if (status == 0 || status == -LIBCDIR_ENO_USER_CANCEL) return {};
  std::string stopped;
  {
    std::lock_guard<std::mutex> lock(ctx->stop_reason_mu);
    stopped = ctx->stop_path;
  }
  return ctx->failures.lines(stopped);
}
