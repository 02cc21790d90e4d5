// The max_delete guard: counting a pairing's deletions and deciding them.
#include "libcdir/cdir_delete_guard.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_sync.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/entry_ops.h"
#include "liblog/log2.h"

namespace {

// Entries beneath a local directory (not following links); what cannot be
// read counts as nothing.
int64_t entries_beneath(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int64_t n = 0;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

int64_t count_of(libcdir_ctx* ctx, const rdir_stat* rec, const cdir_deletion& del) {
  if (del.second != CDIR_OP_DEL_DIR || ctx->dst.is_local == 0) return 1;
  std::string path;
  if (cdir_path_build(ctx, &path, rec->odir, cdir_name_key(del.first->name)) != 0) return 1;
  return 1 + entries_beneath(path);
}

}  // namespace

bool cdir_delete_allow(libcdir_ctx* ctx, const rdir_stat* rec, const std::vector<cdir_deletion>& dels) {
  if (ctx->max_delete < 0 || dels.empty()) return true;
  int64_t n = 0;
  for (const cdir_deletion& d : dels) n += count_of(ctx, rec, d);
  cdir_stats& s = ctx->stat;
  if (s.del_refused.load() == 0 && s.del_planned.load() + n <= ctx->max_delete) {
    s.del_planned += n;
    return true;
  }
  s.del_refused += n;
  LOG2(LOG2_WARN, "cdir", "max_delete=%" PRId64 ": [%s] keeps %" PRId64 " entries it would delete", ctx->max_delete,
       rec->odir.c_str(), n);
  return false;
}

std::string cdir_delete_refused_text(libcdir_ctx* ctx) {
  const int64_t refused = ctx->stat.del_refused.load();
  if (refused == 0) return {};
  const int64_t done = ctx->stat.del_planned.load();
  char text[256];
  if (done == 0) {
    snprintf(text, sizeof text, "max_delete=%" PRId64 ": this sync would delete %" PRId64 " entries; nothing deleted",
             ctx->max_delete, refused);
  } else {
    snprintf(text, sizeof text,
             "max_delete=%" PRId64 ": this sync would delete %" PRId64 " entries; %" PRId64 " deleted, %" PRId64 " kept",
             ctx->max_delete, done + refused, done, refused);
  }
  return text;
}
