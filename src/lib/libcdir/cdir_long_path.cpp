// Entries whose path would pass the path limit (see cdir_long_path.h).
#include "libcdir/cdir_long_path.h"

#include <algorithm>
#include <cstdio>

#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_walk_rdir2.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/entry_ops.h"
#include "liblog/log2.h"
#include "libpal/os/path.h"

namespace {

// True when `key` of `dir` cannot be named within the limit.
bool too_long(libcdir_ctx* ctx, const std::string& dir, const std::string& key) {
  std::string path;
  return cdir_path_build(ctx, &path, dir, key) != 0;
}

// The items of `list` whose paths fit, in their order; the list itself when
// all do. Dropped items are counted and named. Most names are far from the
// limit: only those near it have their paths built.
void drop_from(libcdir_ctx* ctx, rdir_stat* rec, mstat_ptr* list) {
  if (*list == nullptr) return;
  const size_t longest_dir = std::max(rec->idir.size(), rec->odir.size());
  size_t count = 0;
  auto& items = mstat_get_item(list->get(), &count);
  mstat_ptr kept;
  for (size_t i = 0; i < count; ++i) {
    // The escaped name is never shorter than the name it stands for.
    if (longest_dir + items[i].name.size() + 2 < CDIR_ENTRY_PATH_MAX) {
      if (kept) mstat_cp_alloc(kept.get(), std::move(items[i]));
      continue;
    }
    const std::string key = cdir_name_key(items[i].name);
    const bool src_long = too_long(ctx, rec->idir, key);
    const bool dst_long = !src_long && !rec->odir.empty() && too_long(ctx, rec->odir, key);
    if (!src_long && !dst_long) {
      if (kept) mstat_cp_alloc(kept.get(), std::move(items[i]));
      continue;
    }
    if (!kept) {
      kept.reset(mstat_new());
      for (size_t j = 0; j < i; ++j) mstat_cp_alloc(kept.get(), std::move(items[j]));
    }
    cdir_warn_path_too_long(ctx, src_long, src_long ? rec->idir : rec->odir, key);
  }
  if (kept) *list = std::move(kept);
}

}  // namespace

void cdir_warn_path_too_long(libcdir_ctx* ctx, bool source, std::string_view dir, std::string_view name) {
  // A recursive source's enumerator counts the directories it skips too:
  // the walk's count and its own are merged there, not added.
  if (source) {
    cdir_rdir2_count_long(ctx);
  } else {
    ctx->stat.o_drop_name_too_long_count += 1;
  }
  const std::string path = os_path_join(dir, name.substr(0, name.find('\0')));
  LOG2(LOG2_WARN, "cdir", "path too long, skipped: %s", path.c_str());
  ctx->failures.note(path, "path too long, skipped: " + path);
}

void cdir_drop_long_entries(libcdir_ctx* ctx, rdir_stat* rec) {
  drop_from(ctx, rec, &rec->hstat_file);
  drop_from(ctx, rec, &rec->hstat_dir);
}
