// Removing inherited ACLs that the source entries lack.
#include "libcdir/cdir_acl_inherit.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "libcdir/cdir_batch.h"
#include "libcdir/cdir_batch_pending.h"
#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/endpoint_bfile.h"
#include "libcdir/entry_ops.h"
#include "liblog/log2.h"
#include "libpal/err/verr.h"
#include "libpal/os/listdir.h"
#include "libpal/vfile/os_acl.h"
#include "librdir/mfile.h"
#include "librdir/stat_mstat.h"

namespace {

constexpr std::string_view kAccess = "access=";
constexpr std::string_view kDefault = "default=";

// Whether the extended data `ext` of an entry lists an ACL of the kind
// `which` ("access=" or "default=").
bool has_acl(std::string_view ext, std::string_view which) {
  while (!ext.empty()) {
    const size_t nl = ext.find('\n');
    const std::string_view line = ext.substr(0, nl);
    ext.remove_prefix(nl == std::string_view::npos ? ext.size() : nl + 1);
    if (line.substr(0, which.size()) == which && line.find("\tA\t") != std::string_view::npos) return true;
  }
  return false;
}

// Whether the source directory of `rec` has a default ACL: from its own
// listing line, or for the root from the source root itself.
bool source_has_default(libcdir_ctx* ctx, const rdir_stat& rec) {
  if (rec.idir != ctx->src.root) return has_acl(rec.self.ext, kDefault);
  std::string list;
  if (vbfile_xattr_info(ctx->src.bfile.get(), ctx->src.root.c_str(), OS_LS_ACL, &list) != 0) return false;
  return has_acl(list, kDefault);
}

// One ACL to remove: the entry and the kind.
struct unwanted {
  const mstat_item* item;
  std::string_view which;
};

// The ACLs the entries of `ms` may have inherited and their sources lack.
void collect(mstat* ms, std::vector<unwanted>* out) {
  if (ms == nullptr) return;
  size_t count = 0;
  const auto& items = mstat_get_item(ms, &count);
  for (size_t i = 0; i < count; ++i) {
    const mstat_item& it = items[i];
    if (cdir_has_kind_part(it.name) || (it.flags & MSTAT_F_HARDLINK) || (it.type & OS_TYPE_F_LINK)) continue;
    const bool dir = (it.type & OS_TYPE_MASK) == OS_TYPE_DIR;
    if (!dir && (it.type & OS_TYPE_MASK) != OS_TYPE_FILE) continue;  // special files get no ACL
    if (!has_acl(it.ext, kAccess)) out->push_back({&it, kAccess});
    if (dir && !has_acl(it.ext, kDefault)) out->push_back({&it, kDefault});
  }
}

void count_failure(libcdir_ctx* ctx) { ctx->stat.group[CDIR_STAT_ACL].o_fail_count += 1; }

void drop_local(libcdir_ctx* ctx, const rdir_stat& rec, const std::vector<unwanted>& list) {
  for (const unwanted& u : list) {
    std::string path;
    if (cdir_path_build(ctx, &path, rec.odir, cdir_name_key(u.item->name)) != 0) continue;
    if (os_acl_remove(path.c_str(), u.which) == 0 || errno == ENOENT || errno == ENOTSUP) continue;
    const int32_t code = os_verr_get(errno);
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "[%s] inherited %sACL not removed: ", path.c_str(),
         std::string(u.which).c_str());
    cdir_verr_check(ctx, code, path);
    count_failure(ctx);
  }
}

void drop_remote(libcdir_ctx* ctx, const rdir_stat& rec, const std::vector<unwanted>& list) {
  std::string text;
  size_t lines = 0;
  for (const unwanted& u : list) {
    // The escaped entry name without its end, then the ACL part: the
    // removal line of the entry's ACL of that kind.
    std::string name = u.item->name.str();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, "\\0\\0") == 0) name.resize(name.size() - 4);
    name.append("\\0A\\0").append(u.which).append("\\0\\0");
    if (!cdir_batch_add_line(ctx, &text, "F " + name)) continue;
    ++lines;
  }
  if (lines == 0) return;
  cdir_batch_run_codes(ctx, ctx->dst.mfile.get(), MFILE_INIT_SYNC_LIST, rec.odir, text,
                       "inherited_acl [" + rec.odir + "]", static_cast<uint32_t>(ctx->bs) - 1,
                       [&](size_t idx, int code) {
                         if (code == 0 || code == VERR_FILE_NOT_FOUND || code == VERR_NOT_SUPPORTED) return;
                         LOG2(LOG2_ERR, "cdir", "[%s] inherited %sACL not removed: %s", rec.odir.c_str(),
                              std::string(list[idx].which).c_str(), verr2str(code));
                         cdir_verr_check(ctx, code);
                         count_failure(ctx);
                       });
}

}  // namespace

void cdir_drop_inherited_acls(libcdir_ctx* ctx, rdir_stat* rec) {
  if ((ctx->i_enum_flag & RDIR_F_ACL) == 0 || (ctx->trace & LIBCDIR_TRACE_DRY_RUN) != 0) return;
  if (ctx->mode != LIBCDIR_MODE_COPY && ctx->mode != LIBCDIR_MODE_SYNC) return;
  if (!source_has_default(ctx, *rec)) return;
  std::vector<unwanted> list;
  collect(rec->hstat_file.get(), &list);
  collect(rec->hstat_dir.get(), &list);
  if (list.empty()) return;
  // The entries must be in place: a pull writes its files as its read
  // batches are collected, an upload's batches may still be outstanding.
  cdir_batch_drain(ctx);
  if ((ctx->direction & CDIR_DIR_L2R) != 0) {
    drop_remote(ctx, *rec, list);
  } else {
    drop_local(ctx, *rec, list);
  }
}
