// Telling a source that changed while it was copied (cdir_src_change.h).
#include "libcdir/cdir_src_change.h"

#include <sys/stat.h>


#include "libcdir/cdir_ctx.h"
#include "liblog/log2.h"
#include "librdir/stat_mstat.h"

namespace {

bool same_time(const os_time& a, const os_time& b) { return a.sec == b.sec && a.nsec == b.nsec; }

}  // namespace

cdir_src_state cdir_src_state_of(const os_dirent& e) { return cdir_src_state{e.size, e.mtime, e.ctime}; }

bool cdir_src_state_fd(int fd, cdir_src_state* out) {
  struct stat sb {};
  if (fstat(fd, &sb) != 0) return false;
  out->size = static_cast<int64_t>(sb.st_size);
  out->mtime = os_time{sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec};
  out->ctime = os_time{sb.st_ctim.tv_sec, sb.st_ctim.tv_nsec};
  return true;
}

bool cdir_src_state_same(const cdir_src_state& a, const cdir_src_state& b) {
  return a.size == b.size && same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime);
}

mstat_item cdir_item_as_read(const mstat_item& listed, const cdir_src_state& now) {
  mstat_item item = listed;
  item.size = static_cast<uint64_t>(now.size);
  item.mtime = now.mtime.sec;
  return item;
}

void cdir_src_changed_fail(libcdir_ctx* ctx, std::string_view shown, bool escaped, const char* name) {
  LOG2(LOG2_WARN, "cdir", "[%.*s] changed while it was copied", static_cast<int>(shown.size()), shown.data());
  cdir_stat_i_fail(ctx, escaped, name);
}

int64_t cdir_unfinished_mtime(int64_t src_mtime) {
  constexpr int64_t kDay = 86400;
  return src_mtime >= kDay ? src_mtime - kDay : src_mtime + kDay;
}
