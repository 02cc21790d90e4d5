// Removal of temporaries left by an interrupted run (see cdir_stale.h).
#include "libcdir/cdir_stale.h"

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint_remote.h"
#include "liblog/log2.h"
#include "libpal/os/entry.h"
#include "libpal/os/path.h"
#include "libpal/os/tmp_file.h"
#include "libqvsd/vozo_cli_path.h"
#include "librdir/stat_parse.h"

namespace {

// Removes the temporary `path` (absolute on the server) of a remote
// destination; the side's removal connection is opened on first use.
bool remove_remote(libcdir_ctx* ctx, const std::string& path) {
  cdir_side& side = ctx->dst;
  // The connection stays in side.stale_cli, so later temporaries of this destination reuse it. A
  // failed open leaves the field null: this path is given up with a warning, and the next one
  // tries to connect again.
  if (side.stale_cli == nullptr) {
    errp e;
    side.stale_cli = vozo_conn_init(ctx, side.url_resolved.c_str(), side.bs_share, &e);
    if (side.stale_cli == nullptr) {
      LOG2(LOG2_WARN, "cdir", "[%s] stale temporary not removed: %s", path.c_str(), errp_str(&e));
      return false;
    }
  }
  if (vozo_cli_remove2(side.stale_cli.get(), path, 0) == 0) return true;
  LOG2(LOG2_WARN, "cdir", "[%s] stale temporary not removed: %s", path.c_str(), errp_str(&side.stale_cli->err));
  return false;
}

// A partial temporary written within the last day may still be resumed.
bool is_resumable(const stat_stale& t) {
  // The name test takes the last path part alone: "a/b/x" has its last slash at 3 and gives "x",
  // while a path without a slash is used whole.
  const size_t slash = t.path.find_last_of('/');
  const std::string_view leaf = slash == std::string::npos ? std::string_view(t.path)
                                                           : std::string_view(t.path).substr(slash + 1);
  // A modification time ahead of this clock gives a negative age, which also passes as recent.
  return os_tmp_partial_name_is(leaf) && static_cast<int64_t>(time(nullptr)) - t.mtime <= kOsTmpPartialMaxAgeSec;
}

}  // namespace

void cdir_remove_stale(libcdir_ctx* ctx, bool is_source, str_2_stat_opt* opt) {
  if (opt->stale.empty()) return;
  // Emptying the record's list here keeps a later call with the same options from handling these
  // paths twice.
  const std::vector<stat_stale> found = std::exchange(opt->stale, {});
  const bool writes = (ctx->mode == LIBCDIR_MODE_COPY || ctx->mode == LIBCDIR_MODE_SYNC) &&
                      !cdir_dry_run(ctx);
  const bool remove = !is_source && writes;
  for (const stat_stale& t : found) {
    std::string zz = os_path_join(is_source ? ctx->src.root : ctx->dst.root, t.path);
    // Asked only when removal is on, so a dry run or a source listing adds nothing to
    // ctx->partials. The path is logged before the move empties it.
    if (remove && is_resumable(t)) {
      LOG2(LOG2_DBG, "cdir", "[%s] partial kept", zz.c_str());
      ctx->partials.keep(std::move(zz));
      continue;
    }
    if (!remove) {
      LOG2(LOG2_DBG, "cdir", "[%s] temporary left out", zz.c_str());
      continue;
    }
    if (ctx->dst.is_local == 0) {
      if (remove_remote(ctx, zz)) LOG2(LOG2_INFO, "cdir", "[%s] stale temporary removed", zz.c_str());
      continue;
    }
    // The local path is handed over in the zero-separated form, ended by extra zero bytes; "%s" in
    // the log lines still stops at the first one.
    zz.append(2, '\0');
    if (os_remove_entry(zz.c_str(), ctx->del_mode) == 0) {
      LOG2(LOG2_INFO, "cdir", "[%s] stale temporary removed", zz.c_str());
    } else {
      LOG2(LOG2_WARN | LOG2_F_ERRNO, "cdir", "[%s] stale temporary not removed: ", zz.c_str());
    }
  }
}
