// Attribute values and device numbers of entries the size/date comparison
// keeps.
#include "libcdir/cdir_sync_detail.h"

#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libcdir/cdir_bsync.h"
#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_sync.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/endpoint_bfile.h"
#include "libcdir/entry_ops.h"
#include "libpal/os/listdir.h"
#include "libpal/os/path.h"
#include "librdir/stat_mstat.h"

namespace {

bool is_size_date_mode(const libcdir_ctx* ctx) {
  return ctx->sub_mode == LIBCDIR_SUB_COPY_DIFF_SIZE_DATE || ctx->sub_mode == LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE ||
         cdir_is_content_mode(ctx);
}

bool is_xattr_item(const std::string& key) {
  const std::vector<std::string_view> parts = os_pathzz_split(key.c_str());
  return parts.size() == 3 && (parts[1] == "X" || parts[1] == "P");
}

// The whole value of the attribute (or small file) at the zz path `path`,
// read through the side's file-data handle into `out`; at most `limit`
// bytes (one more than expected shows a value that grew). False when it
// cannot be read.
bool read_value(vbfile* side, const std::string& path, size_t limit, std::vector<char>* out) {
  out->resize(limit);
  if (vbfile_open_read(side, path.c_str()) != 0) return false;
  int64_t got = 0;
  while (static_cast<size_t>(got) < limit) {
    const int64_t n = vbfile_pread(side, out->data() + got, static_cast<int64_t>(limit) - got, got);
    if (n <= 0) break;
    got += n;
  }
  vbfile_close(side, nullptr);
  out->resize(static_cast<size_t>(got));
  return true;
}

bool values_differ(libcdir_ctx* ctx, const std::string& src, const std::string& dst, uint64_t size) {
  // No attribute value is longer; a listing that says so is not believed
  // and the transfer decides.
  if (size > XATTR_SIZE_MAX) return true;
  const auto limit = static_cast<size_t>(size) + 1;
  std::vector<char> a;
  std::vector<char> b;
  // A side that cannot be read is left to the transfer, which reports it.
  if (!read_value(ctx->src.bfile.get(), src, limit, &a) || !read_value(ctx->dst.bfile.get(), dst, limit, &b)) {
    return true;
  }
  return a != b;
}

// Opens both files for reading and compares their first `size` bytes: a
// small file (one that travels in batches) read whole on both sides, a
// bigger one hashed as the repair would. 1 differ, 0 equal, -1 when either
// cannot be read.
int compare_files(libcdir_ctx* ctx, const std::string& src, const std::string& dst, int64_t size) {
  if (size <= ctx->max_mfile_size) {
    std::vector<char> a;
    std::vector<char> b;
    const auto limit = static_cast<size_t>(size) + 1;  // one more shows a file that grew
    if (!read_value(ctx->src.bfile.get(), src, limit, &a) || !read_value(ctx->dst.bfile.get(), dst, limit, &b)) {
      return -1;
    }
    return a == b && a.size() == static_cast<size_t>(size) ? 0 : 1;
  }
  vbfile* in = ctx->src.bfile.get();
  vbfile* out = ctx->dst.bfile.get();
  std::unique_ptr<cdir_bsync, void (*)(cdir_bsync*)> temporary(nullptr, cdir_bsync_exit);
  cdir_bsync* bs = ctx->bsync.get();
  if (bs == nullptr) {
    temporary.reset(cdir_bsync_init(ctx));
    bs = temporary.get();
  }
  int ret = -1;
  if (vbfile_open_read(in, src.c_str()) == 0 && vbfile_open_read(out, dst.c_str()) == 0) {
    ret = cdir_bsync_compare(ctx, bs, size);
  }
  vbfile_close(in, nullptr);
  vbfile_close(out, nullptr);
  return ret;
}

bool is_device(uint32_t mode) { return S_ISCHR(mode) || S_ISBLK(mode); }

// The device numbers of two local device nodes; false when either cannot
// be examined or is no device (then the comparison stands).
bool device_numbers(const std::string& src, const std::string& dst, int64_t* src_rdev, int64_t* dst_rdev) {
  os_dirent a;
  os_dirent b;
  if (os_ldirent(src.c_str(), 0, &a) != 0 || os_ldirent(dst.c_str(), 0, &b) != 0) return false;
  *src_rdev = a.rdev;
  *dst_rdev = b.rdev;
  return is_device(a.mode) && is_device(b.mode);
}

void set_both(mstat_item* src, mstat_item* dst, uint8_t status) {
  cdir_item_set_status(src, status);
  cdir_item_set_status(dst, status);
}

}  // namespace

bool cdir_is_content_mode(const libcdir_ctx* ctx) {
  return ctx->mode == LIBCDIR_MODE_SYNC && ctx->sub_mode >= LIBCDIR_SUB_SYNC_BIN &&
         ctx->sub_mode <= LIBCDIR_SUB_SYNC_AUTO_HASH_RSYNC;
}

bool cdir_content_differs(libcdir_ctx* ctx, const std::string& src_path, const std::string& dst_path,
                          mstat_item* src, mstat_item* dst) {
  if (!cdir_is_content_mode(ctx) || src->size == 0 || src->size != dst->size) return false;
  if ((src->type & 0x1ff) != OS_TYPE_FILE || (dst->type & 0x1ff) != OS_TYPE_FILE) return false;
  if (((src->flags | dst->flags) & MSTAT_F_HARDLINK) != 0 || cdir_has_kind_part(src->name)) return false;
  const int cmp = compare_files(ctx, src_path, dst_path, static_cast<int64_t>(src->size));
  if (cmp == 0) return false;
  // A side that cannot be read is left to the transfer, which reports it.
  cdir_sync_file_reason(ctx, cmp > 0 ? "[%s] content differs" : "[%s] content not compared",
                        cdir_pathzz_real(ctx, src_path).c_str());
  set_both(src, dst, CDIR_ST_CONTENT);
  return true;
}

bool cdir_detail_differs(libcdir_ctx* ctx, const rdir_stat* rec, mstat_item* src, mstat_item* dst) {
  if (!is_size_date_mode(ctx)) return false;
  const std::string key = cdir_name_key(src->name);
  std::string src_path;
  std::string dst_path;
  if (cdir_path_build(ctx, &src_path, rec->idir, key) != 0 || cdir_path_build(ctx, &dst_path, rec->odir, key) != 0) {
    return false;  // the transfer could not build them either
  }
  if (is_xattr_item(key)) {
    if (src->size != dst->size || !values_differ(ctx, src_path, dst_path, src->size)) return false;
    cdir_sync_file_reason(ctx, "[%s] value differs", cdir_pathzz_real(ctx, src_path).c_str());
    set_both(src, dst, CDIR_ST_XATTR);
    return true;
  }
  if (cdir_content_differs(ctx, src_path, dst_path, src, dst)) return true;
  if (ctx->direction != CDIR_DIR_L2L || !is_device(src->mode) || !is_device(dst->mode)) return false;
  int64_t a = 0;
  int64_t b = 0;
  if (!device_numbers(src_path, dst_path, &a, &b) || a == b) return false;
  const auto sa = static_cast<dev_t>(a);
  const auto db = static_cast<dev_t>(b);
  cdir_sync_file_reason(ctx, "[%s] rdev %u:%u!=%u:%u", src_path.c_str(), major(db), minor(db), major(sa), minor(sa));
  set_both(src, dst, CDIR_ST_TYPE);
  return true;
}
