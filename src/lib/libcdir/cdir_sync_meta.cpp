// Metadata-only updates of otherwise current destination entries.
#include "libcdir/cdir_sync_meta.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_sync.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/endpoint_bfile.h"
#include "libcdir/entry_ops.h"
#include "liblog/log2.h"
#include "libpal/err/verr.h"
#include "libpal/os/entry.h"

namespace {

// Brings the mode, owner and group of a destination entry into line with its source without
// transferring any data. cdir_meta_differs reduces the comparison to a bit mask, and
// cdir_meta_update acts on that mask: it logs the reason, marks the source item, passes the trace
// that also holds back a dry run, then applies the change through the remote handle or a local
// call. Both consult owner_rules, so an id the run may not set neither counts as a difference nor
// gets changed.
constexpr uint32_t kPermBits = 07777;

bool is_link(const mstat_item& item) { return (item.type & OS_TYPE_F_LINK) != 0; }

// The owner and group the run gives its entries: the source's (or the
// default owner where created entries get it), each only when it may be set.
// A daemon that does not run as root gives its entries its own owner and
// applies none: the owners are not compared there, or every run would try
// to change them again.
struct wanted_owner {
  bool uid = false;
  bool gid = false;
};

wanted_owner owner_rules(const libcdir_ctx* ctx) {
  static const bool root = geteuid() == 0;  // the process never changes it
  wanted_owner w;
  // Any owner: this process as root, or a remote destination's daemon.
  const bool any = ctx->dst.is_local != 0 ? root : ctx->dst.owners != 0;
  if (!any && ctx->dst.is_local == 0) return w;  // the daemon keeps its own owner
  w.uid = any || (ctx->need_posix_id != 0 && ctx->default_uid != OS_ID_NONE);
  w.gid = any || (ctx->need_posix_id != 0 && ctx->default_gid != OS_ID_NONE);
  return w;
}

}  // namespace

uint32_t cdir_meta_differs(libcdir_ctx* ctx, const mstat_item& src, const mstat_item& dst) {
  if (ctx->dst_posix == 0) return 0;
  // A later name of a group takes the metadata of the group's file, unless
  // the destination kept it as a file of its own (a mode that keeps what is
  // not newer): that file follows the name's source.
  const bool own_file = (dst.flags & (MSTAT_F_HARDLINK | MSTAT_F_LINKED)) == 0;
  if (((src.flags & MSTAT_F_HARDLINK) != 0 && !own_file) || is_link(src) != is_link(dst)) return 0;
  if ((ctx->i_enum_flag & (RDIR_F_XATTR | RDIR_F_ACL)) != 0 && cdir_has_kind_part(src.name)) return 0;
  const os_stat_attr want = cdir_stat_attr(ctx, src);
  const wanted_owner owner = owner_rules(ctx);
  uint32_t what = 0;
  if ((owner.uid && want.uid != dst.uid) || (owner.gid && want.gid != dst.gid)) what |= OS_META_OWNER;
  if (!is_link(src)) {
    // A new owner clears the set-ID bits: the mode follows every owner change.
    if ((what & OS_META_OWNER) != 0 || os_meta_perm(want) != (dst.mode & kPermBits)) what |= OS_META_MODE;
  }
  return what;
}

namespace {

// Gives the destination entry `shown` the mode and owner `what` of `src`
// (its entry as listed: `dst`); failures are logged and counted.
void apply_meta(libcdir_ctx* ctx, const mstat_item* src, const mstat_item& dst, uint32_t what,
                const std::string& shown) {
  os_stat_attr attr = cdir_stat_attr(ctx, *src);
  const wanted_owner owner = owner_rules(ctx);
  if (!owner.uid) attr.uid = dst.uid;
  if (!owner.gid) attr.gid = dst.gid;
  if ((ctx->direction & CDIR_DIR_L2R) != 0) {
    // One request sets everything: what must not change keeps its value.
    if ((what & OS_META_MODE) == 0) attr.mode = (attr.mode & ~kPermBits) | (dst.mode & kPermBits);
    attr.atime = dst.atime;
    attr.mtime = dst.mtime;
    vbfile* h = ctx->dst.bfile.get();
    if (vbfile_set_meta(h, shown.c_str(), attr, what) == 0) {
      ctx->stat.meta_update_count += 1;
      return;
    }
    LOG2(LOG2_ERR, "cdir", "set_meta [%s] eno=%d error: %s", shown.c_str(), h->err.code, errp_str(&h->err));
    if (!cdir_need_exit(ctx)) cdir_note_failure(ctx, shown, verr2str(h->err.code));
    cdir_stat_o_fail(ctx, true, src->name.c_str());
    return;
  }
  if (os_meta_apply(os_meta_at{.name = shown.c_str()}, attr, what, shown.c_str()) == 0) {
    ctx->stat.meta_update_count += 1;
    return;
  }
  const int32_t code = os_verr_get(errno);
  LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "set_meta [%s] eno=%d error: ", shown.c_str(), code);
  cdir_verr_check(ctx, code, shown);
  cdir_stat_o_fail(ctx, true, src->name.c_str());
}

}  // namespace

bool cdir_meta_update(libcdir_ctx* ctx, const rdir_stat* rec, mstat_item* src, const mstat_item& dst,
                      const std::string& path_zz) {
  const uint32_t what = cdir_meta_differs(ctx, *src, dst);
  if (what == 0) return false;
  const std::string shown = cdir_pathzz_real(ctx, path_zz);
  cdir_sync_file_reason(ctx, "[%s] mode=0%o uid=%u gid=%u != mode=0%o uid=%u gid=%u", shown.c_str(),
                        dst.mode & kPermBits, dst.uid, dst.gid, src->mode & kPermBits, src->uid, src->gid);
  cdir_item_set_status(src, CDIR_ST_META);
  if (!cdir_trace_file_ops(ctx, rec, src, CDIR_OP_META, std::string(), path_zz)) return true;
  apply_meta(ctx, src, dst, what, shown);
  return true;
}

void cdir_meta_settle_new(libcdir_ctx* ctx, const mstat_item& src, const mstat_item& dst, const std::string& path_zz) {
  const uint32_t what = cdir_meta_differs(ctx, src, dst);
  if (what != 0 && !cdir_dry_run(ctx)) apply_meta(ctx, &src, dst, what, cdir_pathzz_real(ctx, path_zz));
}

namespace {

// The metadata request on a directory of a daemon that keeps owners.
void r_dir_meta(libcdir_ctx* ctx, const std::string& path, os_stat_attr attr) {
  attr.uid = OS_ID_NONE;
  attr.gid = OS_ID_NONE;
  vbfile* h = ctx->dst.bfile.get();
  if (vbfile_set_meta(h, path.c_str(), attr, OS_META_MODE | OS_META_TIMES) == 0) return;
  LOG2(LOG2_ERR, "cdir", "set_meta [%s] eno=%d error: %s", path.c_str(), h->err.code, errp_str(&h->err));
}

}  // namespace

bool cdir_r_dir_needs_open(const libcdir_ctx* ctx, const mstat_item& dir) {
  return ctx->dst.is_local == 0 && ctx->dst.owners == 0 && (dir.mode & S_IRWXU) != S_IRWXU;
}

void cdir_r_dir_open(libcdir_ctx* ctx, const std::string& path, const mstat_item& dir) {
  if ((ctx->trace & LIBCDIR_TRACE_DRY_RUN) != 0) return;
  os_stat_attr attr = cdir_stat_attr(ctx, dir);
  attr.mode |= S_IRWXU;
  attr.atime = 0;  // 0: left as they are
  attr.mtime = 0;
  r_dir_meta(ctx, path, attr);
}

void cdir_r_dir_close(libcdir_ctx* ctx, const std::string& path, const mstat_item& dir) {
  r_dir_meta(ctx, path, cdir_stat_attr(ctx, dir));
}
