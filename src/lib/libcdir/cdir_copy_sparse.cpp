// Sparse copy: data ranges found with SEEK_DATA/SEEK_HOLE, holes skipped.
#include "libcdir/cdir_copy_sparse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "libcdir/cdir_ctx.h"
#include "libcdir/entry_ops.h"
#include "liblog/log2.h"
#include "libpal/err/verr.h"
#include "libpal/os/data_range.h"
#include "librdir/stat_mstat.h"

namespace {

// Records the current OS error and logs `what` ("i_read", "o_write") with
// the display path; counts the failure on its side.
int fail(libcdir_ctx* ctx, const mstat_item& st, const char* what, const std::string& path, bool source) {
  // Taken first: the calls below may change errno before it is recorded.
  const int32_t code = os_verr_get(errno);
  const std::string shown = cdir_pathzz_real(ctx, path);
  cdir_verr_check(ctx, code, shown);
  LOG2(LOG2_ERR, "cdir", "%s [%s] error: %s", what, shown.c_str(), verr2str(code));
  if (source) {
    cdir_stat_i_fail(ctx, true, st.name.c_str());
  } else {
    cdir_stat_o_fail(ctx, true, st.name.c_str());
  }
  return -1;
}

}  // namespace

int cdir_copy_sparse_data(libcdir_ctx* ctx, const mstat_item& st, int sfd, int64_t size, const std::string& src,
                          const std::string& dst, raw_buf& buf, const cdir_sparse_sink& sink) {
  struct stat sb {};
  if (fstat(sfd, &sb) != 0) return fail(ctx, st, "i_read", src, true);
  int64_t end = std::min<int64_t>(size, sb.st_size);  // a source that shrank ends early
  const int64_t bs = std::max<int64_t>(ctx->bs, 4096);
  if (buf.size() < static_cast<size_t>(bs)) buf.resize(static_cast<size_t>(bs));
  int64_t from = 0;
  while (from < end) {
    int64_t start = 0;
    int64_t stop = 0;
    const int found = os_next_data_range(sfd, from, end, &start, &stop);
    if (found < 0) return fail(ctx, st, "i_read", src, true);
    if (found == 0) break;
    for (int64_t off = start; off < stop;) {
      const ssize_t n = pread(sfd, buf.data(), static_cast<size_t>(std::min(bs, stop - off)), off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(ctx, st, "i_read", src, true);
      if (n == 0) {  // the source shrank under the copy: it ends here
        end = off;
        break;
      }
      ctx->stat.total_read += n;
      if (sink.write(buf.data(), n, off) != n) return fail(ctx, st, "o_write", dst, false);
      ctx->stat.total_write += n;
      off += n;
      cdir_pace(ctx, n);
      if (cdir_need_exit(ctx)) return -1;
    }
    from = std::min(stop, end);
  }
  if (sink.set_size(end) != 0) return fail(ctx, st, "o_write", dst, false);
  return 0;
}
