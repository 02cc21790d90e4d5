// Recreating a directory's hard links in the destination: one by one in a
// local destination, as one batch in a remote one.
#include "libcdir/cdir_hlink.h"

#include <cerrno>

#include "libcdir/cdir_batch_dirs.h"
#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_long_path.h"
#include "libcdir/cdir_sync.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/entry_ops.h"
#include "liblog/log2.h"
#include "libpal/err/verr.h"
#include "libpal/os/entry.h"
#include "libpal/os/path.h"
#include "libpal/string/str_escape.h"
#include "librdir/stat_mstat.h"

namespace {

// The first part of an un-escaped composite text.
std::string first_part(const std::string& key) { return key.substr(0, key.find('\0')); }

void link_one(libcdir_ctx* ctx, const rdir_stat* rec, const std::string& name, const std::string& link) {
  std::string target_rel = first_part(cdir_name_key(link));
  while (!target_rel.empty() && target_rel.front() == '/') {
    target_rel.erase(0, 1);
  }
  const std::string target = os_path_join(ctx->dst.root, target_rel);
  const std::string path = os_path_join(rec->odir, first_part(cdir_name_key(name)));
  if (target.size() >= CDIR_ENTRY_PATH_MAX || path.size() >= CDIR_ENTRY_PATH_MAX) {
    cdir_warn_path_too_long(ctx, false, rec->odir, cdir_name_key(name));
    return;
  }
  std::string zz = path;
  zz.append(2, '\0');
  // A comparing mode leaves no placeholder: a path that is already absent
  // is simply free for the link.
  if (os_remove_entry(zz.c_str(), ctx->del_mode) != 0 && errno != ENOENT) {
    const int32_t code = os_verr_get(errno);
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "remove [%s] error: ", path.c_str());
    cdir_verr_check(ctx, code, path);
    cdir_stat_del_fail(ctx, true, name.c_str());
  }
  LOG2(LOG2_DBG, "cdir", "link [%s] <- [%s]", target.c_str(), path.c_str());
  if (os_link(target.c_str(), path.c_str()) != 0) {
    const int32_t code = os_verr_get(errno);
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "link [%s] <- [%s] eno=%d error: ", target.c_str(), path.c_str(), code);
    cdir_stat_o_fail(ctx, true, name.c_str());
    cdir_verr_check(ctx, code, path);
  }
}

}  // namespace

std::string cdir_hlink_path(const std::string& rel, const std::string& name) {
  return os_path_join(str_escape_tab(rel), name);
}

std::string cdir_hlink_first(const std::string& rel, const mstat_item& item) {
  if ((item.flags & MSTAT_F_HARDLINK) != 0) return item.link.str();
  return cdir_hlink_path(rel, item.name.str());
}

const mstat_item* cdir_hlink_find(mstat* list, const std::string& rel, const std::string& path) {
  const std::string prefix = cdir_hlink_path(rel, std::string());
  if (path.compare(0, prefix.size(), prefix) != 0) return nullptr;
  const std::string name = path.substr(prefix.size());
  if (name.find('/') != std::string::npos) return nullptr;
  const mstat_item* found = cdir_mstat_find(list, cdir_name_key(name));
  return found != nullptr && found->name == std::string_view(name) ? found : nullptr;
}

bool cdir_hlink_same_group(const std::string& rel, mstat* src_files, mstat* dst_files, const mstat_item& src,
                           const mstat_item& dst) {
  const std::string src_first = cdir_hlink_first(rel, src);
  const std::string dst_first = cdir_hlink_first(rel, dst);
  if (src_first == dst_first) return false;  // the ordinary comparison decides
  const mstat_item* s = cdir_hlink_find(src_files, rel, dst_first);
  const mstat_item* d = cdir_hlink_find(dst_files, rel, src_first);
  return s != nullptr && d != nullptr && (s->flags & MSTAT_F_HARDLINK) != 0 && s->link == src_first &&
         (d->flags & MSTAT_F_HARDLINK) != 0 && d->link == dst_first;
}

int w_hardlink_list_deal(libcdir_ctx* ctx, const rdir_stat* rec, const cdir_hlink_map& map) {
  // Every link is traced; a dry run makes none.
  bool perform = true;
  for (const auto& entry : map) {
    mstat_item shown;
    shown.name = entry.first;
    shown.type = OS_TYPE_FILE;
    perform = cdir_trace_file_ops(ctx, rec, &shown, CDIR_OP_HARDLINK, std::string(), std::string());
  }
  if (map.empty() || !perform) return 0;
  if ((ctx->direction & CDIR_DIR_L2R) != 0) {
    r_harklink_list_deal(ctx, rec, map);
    return 0;
  }
  for (const auto& [name, link] : map) {
    if (cdir_need_exit(ctx)) break;
    link_one(ctx, rec, name, link);
  }
  return 0;
}
