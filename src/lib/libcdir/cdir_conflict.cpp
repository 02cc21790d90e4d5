// Type conflicts of the copy modes (see cdir_conflict.h).
#include "libcdir/cdir_conflict.h"

#include <sys/stat.h>

#include <cstdio>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_stat.h"
#include "libcdir/entry_ops.h"
#include "liblog/log2.h"

namespace {

bool is_dir_item(const mstat_item& item) { return (item.type & OS_TYPE_MASK) == OS_TYPE_DIR; }

// A composite path ("file\0S\0stream\0\0") names a stream or attribute of
// its file, not an entry of its own.
bool names_a_stream(const std::string& zz) {
  const size_t end = zz.find('\0');
  return end != std::string::npos && end + 1 < zz.size() && zz[end + 1] != '\0';
}

}  // namespace

void cdir_type_conflict(libcdir_ctx* ctx, const mstat_item& item, const std::string& dst) {
  const bool dir = is_dir_item(item);
  if (dir) {
    ctx->stat.o_dir_fail_count += 1;
  } else {
    cdir_stat_o_fail(ctx, true, item.name.c_str());
  }
  const char* what = dir ? "cannot overwrite non-directory with directory" : "cannot overwrite directory with non-directory";
  const std::string shown = cdir_pathzz_real(ctx, dst);
  LOG2(LOG2_ERR, "cdir", "%s [%s]", what, shown.c_str());
  ctx->failures.note(shown, std::string(what) + ": " + shown);
}

bool cdir_copy_meets_local_dir(libcdir_ctx* ctx, const mstat_item& item, const std::string& dst) {
  if (ctx->mode != LIBCDIR_MODE_COPY || is_dir_item(item) || names_a_stream(dst)) return false;
  struct stat sb {};
  if (lstat(dst.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
  cdir_type_conflict(ctx, item, dst);
  return true;
}
