// Comparison, reasons, the file_ops trace, directory pairing and the file
// selection of copy and sync modes.
#include "libcdir/cdir_sync.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "libcdir/cdir_batch_dirs.h"
#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_copy.h"
#include "libcdir/cdir_conflict.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_delete_guard.h"
#include "libcdir/cdir_batch_pending.h"
#include "libcdir/cdir_hlink.h"
#include "libcdir/cdir_long_path.h"
#include "libcdir/cdir_sync_detail.h"
#include "libcdir/cdir_sync_meta.h"
#include "libcdir/cdir_time_window.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/entry_ops.h"
#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libpal/os/entry.h"
#include "libpal/os/path.h"
#include "libpal/string/str_time.h"

namespace {

constexpr uint32_t kTypeCode = 0x1ff;

bool is_plain_file(uint32_t type) { return (type & kTypeCode) == OS_TYPE_FILE; }

// A link that is not a junction.
bool is_link_only(uint32_t type) { return (type & 0x100) != 0 && (type & 0x200) == 0; }

bool types_differ(uint32_t a, uint32_t b) {
  if ((a & 0xff) != (b & 0xff)) return true;
  return (a & 0x200) != (b & 0x200) && is_link_only(a) != is_link_only(b);
}

void set_both(mstat_item* src, mstat_item* dst, uint8_t status) {
  cdir_item_set_status(src, status);
  if (dst != nullptr) cdir_item_set_status(dst, status);
}

std::string time_text(int64_t t) {
  char buf[64];
  return os_time_str(t, buf, sizeof buf);
}

void time_reason(libcdir_ctx* ctx, const char* path, mstat_item* src, mstat_item* dst) {
  cdir_sync_file_reason(ctx, "[%s] time=%lld (%s) != %lld (%s)", path, static_cast<long long>(dst->mtime),
                        time_text(dst->mtime).c_str(), static_cast<long long>(src->mtime),
                        time_text(src->mtime).c_str());
  set_both(src, dst, CDIR_ST_TIME);
}

// Whether a change of a destination file's mode, owner or attributes in
// place could reach names the source does not link with it: the file has
// further names, and they are not just the later names of the source's own
// group linked to the same first path. Which names a first path's file has
// on the other side is known only when the walk has met them all, so a
// first path with further names is always taken for shared.
bool shares_beyond_source(const mstat_item& src, const mstat_item& dst) {
  const bool later_name = (dst.flags & MSTAT_F_HARDLINK) != 0;
  if (!later_name && (dst.flags & MSTAT_F_LINKED) == 0) return false;
  return (src.flags & MSTAT_F_HARDLINK) == 0 || !later_name || src.link != dst.link;
}

// The same for a file a mode keeps as current: only one of the source's
// time and size counts (a later name, on either side, is listed without
// its size), as the file written apart takes the source's bytes.
bool kept_shared_beyond_source(libcdir_ctx* ctx, const mstat_item& src, const mstat_item& dst) {
  if (!shares_beyond_source(src, dst)) return false;
  const bool sized = ((src.flags | dst.flags) & MSTAT_F_HARDLINK) == 0;
  return (!sized || src.size == dst.size) && cdir_times_equal(ctx, src.mtime, dst.mtime);
}

// A current file written apart from its other names: for its mode or owner
// (traced as that change, `status` CDIR_ST_META), or as a step of an
// attribute's change (untraced).
void shared_reason(libcdir_ctx* ctx, const char* path, mstat_item* src, mstat_item* dst, uint8_t status) {
  cdir_sync_file_reason(ctx, "[%s] shares its file with other names: written apart", path);
  set_both(src, dst, status);
  if (status == CDIR_ST_NONE) src->flags |= CDIR_F_UNTRACED;
}

// A current file whose mode or owner must change and that shares its file
// beyond the source is written apart.
bool needs_own_file(libcdir_ctx* ctx, const char* path, mstat_item* src, mstat_item* dst) {
  if (!kept_shared_beyond_source(ctx, *src, *dst)) return false;
  // A later name of the source lists its group's metadata: compared as the
  // file's own, since the name leaves the destination's group either way.
  mstat_item as_file = *src;
  as_file.flags &= static_cast<uint16_t>(~MSTAT_F_HARDLINK);
  if (cdir_meta_differs(ctx, as_file, *dst) == 0) return false;
  shared_reason(ctx, path, src, dst, CDIR_ST_META);
  return true;
}

// copy_newer: the source replaces its namesake only when it is newer by the
// time rule (a hard-link name already linked to the same file is current,
// unless this run replaced that file: the name must follow it).
bool source_is_newer(libcdir_ctx* ctx, const char* path, mstat_item* src, mstat_item* dst) {
  if ((src->flags & MSTAT_F_HARDLINK) != 0 && (dst->flags & MSTAT_F_HARDLINK) != 0 && src->link == dst->link) {
    if (ctx->hlink_rewritten.count(src->link.str()) == 0) return false;
    cdir_sync_file_reason(ctx, "[%s] hard link to [%s] not current", path, src->link.c_str());
    return true;
  }
  if (src->mtime - dst->mtime <= ctx->time_window) return needs_own_file(ctx, path, src, dst);
  time_reason(ctx, path, src, dst);
  return true;
}

// The composite name of a list item, un-escaped (NUL-separated parts).
std::string item_key(const mstat_item& item) { return cdir_name_key(item.name); }

bool is_dir_item(const mstat_item& item) { return (item.type & OS_TYPE_MASK) == OS_TYPE_DIR; }

// The entry part of a composite key ("f" of "f\0P\0security.capability").
std::string_view owner_part(std::string_view key) { return key.substr(0, key.find('\0')); }

// True when `key` is a privileged attribute of the entry `owner`: the
// kernel drops a file capability when the file is written or given an
// owner, so a file that is rewritten gets its privileged attributes again,
// after it.
bool is_privileged_attr_of(std::string_view key, std::string_view owner) {
  if (owner.empty() || owner_part(key) != owner) return false;
  const std::string_view rest = key.substr(owner.size());
  return rest.size() > 3 && rest.substr(0, 3) == std::string_view("\0P\0", 3);
}

// Whether `list` holds a directory whose key is `key`.
bool is_dir_item_named(mstat* list, const std::string& key) {
  const mstat_item* found = cdir_mstat_find(list, key);
  return found != nullptr && is_dir_item(*found);
}

// The entry name of a composite key (its first part), as a string.
std::string first_part(const std::string& key) { return std::string(owner_part(key)); }

// One operation of the directory pairing on a local destination.
void l_sync_mode_file(libcdir_ctx* ctx, const rdir_stat* rec, mstat_item* item, int op) {
  std::string path;
  if (cdir_path_build(ctx, &path, rec->odir, item_key(*item)) != 0) {
    cdir_warn_path_too_long(ctx, false, rec->odir, item_key(*item));
    return;
  }
  if (!cdir_trace_file_ops(ctx, rec, item, op, std::string(), path)) {
    // A dry run remembers the entries a directory of the source would have
    // replaced, so that it goes on into that directory as the run would.
    if (op == CDIR_OP_DEL_FILE && is_dir_item_named(rec->hstat_dir.get(), item_key(*item))) {
      ctx->dry_removed.insert(os_path_join(rec->odir, first_part(item_key(*item))));
    }
    return;
  }
  const std::string shown = cdir_pathzz_real(ctx, path);
  switch (op) {
    case CDIR_OP_MKDIR:
      // With the source directory's own mode and owner, as a copy creates
      // it; its times are set when the directory is done.
      cdir_l_create_dir(ctx, *item, path);
      break;
    case CDIR_OP_DEL_FILE:
      if (os_remove_entry(path.c_str(), ctx->del_mode) == 0) {
        cdir_stat_del(ctx, true, item->name.c_str());
      } else if (errno == ENOENT) {
        // Already gone: nothing left to delete.
      } else {
        const int32_t code = os_verr_get(errno);
        LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "remove [%s] error: ", shown.c_str());
        cdir_verr_check(ctx, code, shown);
        cdir_stat_del_fail(ctx, true, item->name.c_str());
      }
      break;
    case CDIR_OP_DEL_DIR:
      if (os_remove_tree(path.c_str(), ctx->del_mode) != 0 && errno != ENOENT) {
        const int32_t code = os_verr_get(errno);
        LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "rmdir2 [%s] error: ", shown.c_str());
        cdir_verr_check(ctx, code, shown);
      }
      break;
    default:
      break;
  }
}

// The key of the entry a stream item belongs to ("name\0\0").
std::string owner_key_of(const std::string& key) {
  std::string owner = key.substr(0, key.find('\0'));
  return owner.append(2, '\0');
}

// Runs `act(item, op)` for every item of `from` whose name is not in
// `others`. A stream or attribute item whose entry is in `from` but not in
// `others` is left out: it goes away with its entry, which the same pass
// deletes, and removing it after the entry could only fail. (Attributes of
// directories and of the root have their entry in no file list: they are
// removed on their own.) False when the run is stopping.
bool pair_pass(libcdir_ctx* ctx, mstat* from, mstat* others, int op, bool dirs_only,
               const std::function<void(mstat_item*, int)>& act) {
  if (from == nullptr) return true;
  size_t count = 0;
  auto& items = mstat_get_item(from, &count);
  size_t near = 0;  // both lists are sorted alike
  for (size_t i = 0; i < count; ++i) {
    if (cdir_need_exit(ctx)) return false;
    if (dirs_only && !is_dir_item(items[i])) continue;
    const std::string key = item_key(items[i]);
    const mstat_item* found = cdir_mstat_find_near(others, key, &near);
    if (found != nullptr && (!dirs_only || is_dir_item(*found))) continue;
    if (op == CDIR_OP_DEL_FILE && cdir_has_kind_part(items[i].name)) {
      const std::string owner = owner_key_of(key);
      if (cdir_mstat_find(from, owner) != nullptr && cdir_mstat_find(others, owner) == nullptr) continue;
    }
    act(&items[i], op);
  }
  return true;
}

// True when the destination listing of `rec` (a cp towards a remote side
// lists it too) holds a directory where the source has the file `item`,
// or the entry that the stream item `item` belongs to: the directory
// stays, the file is counted as a conflict (its streams with it, once).
bool meets_dst_dir(libcdir_ctx* ctx, const rdir_stat* rec, const mstat_item& item) {
  if (!rec->o_dir) return false;
  const std::string key = item_key(item);
  const bool stream = cdir_has_kind_part(item.name);
  if (!is_dir_item_named(rec->o_dir.get(), stream ? owner_key_of(key) : key)) return false;
  std::string path;
  if (!stream && cdir_path_build(ctx, &path, rec->odir, key) == 0) cdir_type_conflict(ctx, item, path);
  return true;
}

// True when the destination listing of `rec` names the entry of `item`
// (the entry itself, or for a stream item the entry it belongs to), of
// any kind: copy_no_overwrite leaves such an entry and its streams as
// they are.
bool dst_has_entry(const rdir_stat* rec, const mstat_item& item) {
  const std::string key = item_key(item);
  const std::string entry = cdir_has_kind_part(item.name) ? owner_key_of(key) : key;
  return cdir_mstat_find(rec->o_file.get(), entry) != nullptr || cdir_mstat_find(rec->o_dir.get(), entry) != nullptr;
}

// The pairing passes: extra destination subdirectories and extra
// destination files (sync modes only: a copy never deletes), then missing
// subdirectories. False when the run stopped. The deletions are gathered
// first, so the max_delete guard decides on all of a directory's at once.
bool pair_passes(libcdir_ctx* ctx, rdir_stat* rec, const std::function<void(mstat_item*, int)>& act) {
  if (ctx->mode == LIBCDIR_MODE_SYNC) {
    std::vector<cdir_deletion> dels;
    auto hold = [&](mstat_item* item, int op) { dels.emplace_back(item, op); };
    if (!(pair_pass(ctx, rec->o_dir.get(), rec->hstat_dir.get(), CDIR_OP_DEL_DIR, true, hold) &&
          pair_pass(ctx, rec->o_file.get(), rec->hstat_file.get(), CDIR_OP_DEL_FILE, false, hold))) {
      return false;
    }
    if (cdir_delete_allow(ctx, rec, dels)) {
      for (const auto& [item, op] : dels) act(item, op);
    }
    return pair_pass(ctx, rec->hstat_dir.get(), rec->o_dir.get(), CDIR_OP_MKDIR, true, act);
  }
  // A copy deletes nothing: a directory whose name the destination gives
  // to something else is a conflict, not a directory to make.
  return pair_pass(ctx, rec->hstat_dir.get(), rec->o_dir.get(), CDIR_OP_MKDIR, true, [&](mstat_item* item, int op) {
    const std::string key = item_key(*item);
    if (cdir_mstat_find(rec->o_file.get(), key) == nullptr) return act(item, op);
    std::string path;
    if (cdir_path_build(ctx, &path, rec->odir, key) == 0) cdir_type_conflict(ctx, *item, path);
  });
}

// Source subdirectories that exist in the destination get a differing
// mode or owner (not in copy_no_overwrite, which changes nothing that
// exists). False when the run stopped.
bool pair_meta_pass(libcdir_ctx* ctx, rdir_stat* rec) {
  if (ctx->sub_mode == LIBCDIR_SUB_COPY_NO_OVERWRITE || !rec->hstat_dir) return true;
  size_t count = 0;
  auto& items = mstat_get_item(rec->hstat_dir.get(), &count);
  for (size_t i = 0; i < count; ++i) {
    if (cdir_need_exit(ctx)) return false;
    if (!is_dir_item(items[i])) continue;
    const std::string key = item_key(items[i]);
    const mstat_item* found = cdir_mstat_find(rec->o_dir.get(), key);
    if (found == nullptr || !is_dir_item(*found)) continue;
    std::string path;
    if (cdir_path_build(ctx, &path, rec->odir, key) != 0) continue;
    cdir_meta_update(ctx, rec, &items[i], *found, path);
  }
  return true;
}

}  // namespace

uint8_t cdir_item_status(const mstat_item& item) { return static_cast<uint8_t>(item.flags & 0xff); }

void cdir_item_set_status(mstat_item* item, uint8_t status) {
  item->flags = static_cast<uint16_t>((item->flags & 0xff00) | status);
}

const char* cdir_status_letter(uint8_t status) {
  static const char* const kLetters[] = {"+", "+", "-", "P", "K", "L", "T", "H", "M", "X", "C"};
  return status <= CDIR_ST_CONTENT ? kLetters[status] : "?";
}

void cdir_sync_file_reason(libcdir_ctx* /*ctx*/, const char* fmt, ...) {
  char buf[8192 + 256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  log2_print(nullptr, LOG2_DBG, "cdir", __FILE__, __LINE__, "cdir_sync_file_reason", "%s", buf);
}

int cdir_file_differs(libcdir_ctx* ctx, const char* path, mstat_item* src, mstat_item* dst,
                      int64_t* dst_size) {
  *dst_size = static_cast<int64_t>(dst->size);
  switch (ctx->sub_mode) {
    case LIBCDIR_SUB_COPY_NO_OVERWRITE:
      return 0;
    case LIBCDIR_SUB_COPY_NEWER:
      return source_is_newer(ctx, path, src, dst) ? 1 : 0;
    case LIBCDIR_SUB_COPY_DIFF_SIZE_DATE:
    case LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE:
    // The content modes look at the bytes of what this finds current
    // (cdir_detail_differs).
    case LIBCDIR_SUB_SYNC_BIN:
    case LIBCDIR_SUB_SYNC_HASH:
    case LIBCDIR_SUB_SYNC_RSYNC:
    case LIBCDIR_SUB_SYNC_AUTO_HASH_RSYNC:
      break;
    default:
      return 1;
  }
  if ((src->flags & MSTAT_F_HARDLINK) != 0) {
    // The destination's peers come from inodes it listed earlier in the run:
    // a first path rewritten since (a new file renamed over it) leaves this
    // name on the old inode, listed as a peer still, with the old size and
    // time. Only a peer that also carries the source's size and time is
    // current.
    // Nor is one whose first path this run replaces: the peer would stay
    // on the old file.
    if ((dst->flags & MSTAT_F_HARDLINK) != 0 && src->link == dst->link && src->size == dst->size &&
        cdir_times_equal(ctx, src->mtime, dst->mtime) && ctx->hlink_rewritten.count(src->link.str()) == 0)
      return 0;
    cdir_sync_file_reason(ctx, "[%s] hard link to [%s] not current", path, src->link.c_str());
    cdir_item_set_status(src, cdir_item_status(*dst));
    return 1;
  }
  if ((dst->flags & MSTAT_F_HARDLINK) != 0) {
    // The source broke the link: the destination name must leave the
    // shared file and get its own.
    cdir_sync_file_reason(ctx, "[%s] hard link to [%s] broken", path, dst->link.c_str());
    set_both(src, dst, CDIR_ST_HARDLINK);
    return 1;
  }
  if (needs_own_file(ctx, path, src, dst)) return 1;
  if (is_plain_file(src->type) == is_plain_file(dst->type)) {
    if (src->size != dst->size) {
      cdir_sync_file_reason(ctx, "[%s] size=%lld != %lld", path, static_cast<long long>(dst->size),
                            static_cast<long long>(src->size));
      set_both(src, dst, CDIR_ST_SIZE);
      return 1;
    }
  } else if (types_differ(src->type, dst->type)) {
    cdir_sync_file_reason(ctx, "[%s] type 0x%x!=0x%x ", path, dst->type, src->type);
    set_both(src, dst, CDIR_ST_TYPE);
    return 1;
  }
  // Where either is not a plain file the link texts decide too: two links
  // of one length and time may still lead elsewhere (one replaced within
  // the time slack).
  if (!(is_plain_file(src->type) && is_plain_file(dst->type)) && src->link != dst->link) {
    cdir_sync_file_reason(ctx, "[%s] link_name [%s] != [%s]", path, dst->link.c_str(), src->link.c_str());
    set_both(src, dst, CDIR_ST_LINK);
    return 1;
  }
  if (!cdir_times_equal(ctx, src->mtime, dst->mtime)) {
    time_reason(ctx, path, src, dst);
    return 1;
  }
  return 0;
}

bool cdir_trace_file_ops(libcdir_ctx* ctx, const rdir_stat* rec, mstat_item* item, int op,
                         const std::string& src_path, const std::string& dst_path) {
  const bool perform = !cdir_dry_run(ctx);
  if ((ctx->trace & LIBCDIR_TRACE_FILE_OPS) == 0) return perform;
  PL_ASSERT(item != nullptr && "rstat!=NULL");
  if ((item->flags & CDIR_F_UNTRACED) != 0) return perform;
  (void)src_path;
  std::string dst = dst_path;
  if (dst.empty() && rec != nullptr) cdir_path_build(ctx, &dst, rec->odir, item_key(*item));
  if (ctx->mode == LIBCDIR_MODE_COPY && ctx->sub_mode == LIBCDIR_SUB_COPY_OVERWRITE) {
    cdir_item_set_status(item, CDIR_ST_NEW);
  }
  if (op == CDIR_OP_HARDLINK) cdir_item_set_status(item, CDIR_ST_HARDLINK);
  if ((op == CDIR_OP_DEL_FILE || op == CDIR_OP_DEL_DIR) && cdir_item_status(*item) == CDIR_ST_NONE) {
    cdir_item_set_status(item, CDIR_ST_DELETE);
  }
  fprintf(stdout, "%s %s%s\n", cdir_status_letter(cdir_item_status(*item)), cdir_pathzz_real(ctx, dst).c_str(),
          is_dir_item(*item) ? "/" : "");
  return perform;
}

void cdir_dir_pair(libcdir_ctx* ctx, const char* /*text*/, rdir_stat* rec) {
  if ((ctx->direction & CDIR_DIR_L2R) != 0) {
    // An existing directory its daemon cannot change as it is: opened to
    // its owner until it is done (CMD_DIR_DONE gives it its mode again).
    const bool is_root = rec->idir == ctx->src.root;
    const mstat_item self = is_root ? cdir_item_of(ctx->src.root_stat, std::string()) : rec->self;
    if (cdir_r_dir_needs_open(ctx, self)) cdir_r_dir_open(ctx, rec->odir, self);
    // One pairing list for the whole directory, applied by the destination.
    cdir_sync_list list;
    if (!pair_passes(ctx, rec, [&](mstat_item* item, int op) { cdir_sync_list_add(ctx, rec, &list, item, op); })) {
      return;
    }
    r_sync_list_send(ctx, rec, list);
    pair_meta_pass(ctx, rec);
    return;
  }
  if (!pair_passes(ctx, rec, [&](mstat_item* item, int op) { l_sync_mode_file(ctx, rec, item, op); })) return;
  pair_meta_pass(ctx, rec);
}

// A source first path that the destination keeps as another kind of entry:
// its group's later names cannot be linked to what stands there.
void note_first_kept_apart(libcdir_ctx* ctx, const std::string& rel, const mstat_item& src) {
  if ((src.flags & MSTAT_F_LINKED) == 0) return;
  ctx->hlink_apart.emplace(cdir_hlink_path(rel, src.name.str()), std::make_pair(src.size, std::string()));
}

// A later name of a group whose first path was kept apart: the first such
// name becomes the group's file in the destination (a first path of the
// file's size), the others are linked to it.
void redirect_later_name(libcdir_ctx* ctx, const std::string& rel, mstat_item* src) {
  if ((src->flags & MSTAT_F_HARDLINK) == 0) return;
  auto it = ctx->hlink_apart.find(src->link.str());
  if (it == ctx->hlink_apart.end()) return;
  if (!it->second.second.empty()) {
    src->link = it->second.second;
    return;
  }
  cdir_sync_file_reason(ctx, "[%s] first name of its file: [%s] stays another entry", src->name.c_str(),
                        src->link.c_str());
  it->second.second = cdir_hlink_path(rel, src->name.str());
  src->flags = static_cast<uint16_t>((src->flags & ~MSTAT_F_HARDLINK) | MSTAT_F_LINKED);
  src->size = it->second.first;
  src->link = std::string();
}

int sync_mode_file_list(libcdir_ctx* ctx, rdir_stat* rec) {
  std::vector<cdir_sel> sel;
  cdir_hlink_map links;
  size_t count = 0;
  auto& items = mstat_get_item(rec->hstat_file.get(), &count);
  const bool take_all = ctx->mode == LIBCDIR_MODE_COPY && ctx->sub_mode == LIBCDIR_SUB_COPY_OVERWRITE;
  const bool no_overwrite = ctx->sub_mode == LIBCDIR_SUB_COPY_NO_OVERWRITE;
  if (take_all || !rec->o_file) {
    if (!take_all) cdir_sync_file_reason(ctx, "sync_dir [%s]", rec->odir.c_str());
    sel.reserve(count);
    const std::string rel = cdir_rel_path(ctx->src.root, rec->idir);
    std::vector<bool> kept_dir(count, false);
    for (size_t i = 0; i < count; ++i) {
      kept_dir[i] = take_all && meets_dst_dir(ctx, rec, items[i]);
      if (kept_dir[i]) note_first_kept_apart(ctx, rel, items[i]);
    }
    for (size_t i = 0; i < count; ++i) {
      if (kept_dir[i]) continue;
      redirect_later_name(ctx, rel, &items[i]);
      if ((items[i].flags & MSTAT_F_HARDLINK) != 0) {
        links[items[i].name.str()] = items[i].link;
        // A copy creates an empty placeholder that the link step replaces;
        // a comparing mode only links.
        if (!take_all) continue;
      }
      sel.push_back(cdir_sel{&items[i], 0, false});
    }
  } else {
    // Hard-link items are compared after the files: a file of this
    // directory that the run replaces may be the first path they name.
    const std::string rel = cdir_rel_path(ctx->src.root, rec->idir);
    std::vector<mstat_item*> peers;
    size_t near = 0;  // both lists are sorted alike
    std::string rewritten;  // the entry last chosen for a transfer (an entry's items follow it)
    mstat_item* owner_src = nullptr;  // the last entry met (its attribute items follow it) ...
    mstat_item* owner_dst = nullptr;  // ... and its namesake
    size_t owner_sel = SIZE_MAX;      // where that entry was selected
    std::vector<mstat_item*> owner_kept_attrs;  // its attribute items kept so far
    const auto select_rewrite = [&](mstat_item* src, const mstat_item* dst, int64_t dst_size) {
      // Replaced through a temporary, a file with further names leaves its
      // peers in the destination on the old content.
      if ((src->flags & MSTAT_F_LINKED) != 0) ctx->hlink_rewritten.insert(cdir_hlink_path(rel, src->name.str()));
      if (dst != nullptr && (dst->flags & (MSTAT_F_HARDLINK | MSTAT_F_LINKED)) != 0) src->flags |= CDIR_F_DST_SHARED;
      if (src == owner_src) owner_sel = sel.size();
      sel.push_back(cdir_sel{src, dst_size, false});
    };
    // An attribute of a file written apart from its other names: the file is
    // a new one, and not every way of making one (an empty file is only
    // created) takes the old file's attributes along, so a current one is
    // set again.
    const auto set_again_apart = [&](mstat_item* src) {
      if (!cdir_has_kind_part(src->name) || owner_src == nullptr || (owner_src->flags & CDIR_F_DST_SHARED) == 0 ||
          owner_part(item_key(*src)) != rewritten) {
        return false;
      }
      cdir_sync_file_reason(ctx, "[%s] set again on its file written apart", src->name.c_str());
      cdir_item_set_status(src, CDIR_ST_NEW);
      src->flags |= CDIR_F_UNTRACED;
      return true;
    };
    const auto select = [&](mstat_item* src) {
      redirect_later_name(ctx, rel, src);
      const std::string key = item_key(*src);
      auto* dst = const_cast<mstat_item*>(cdir_mstat_find_near(rec->o_file.get(), key, &near));
      if (!cdir_has_kind_part(src->name)) {
        owner_src = src;
        owner_dst = dst;
        owner_kept_attrs.clear();
      }
      int64_t dst_size = 0;
      // Nothing that exists changes, whatever its kind.
      if (dst == nullptr && no_overwrite && dst_has_entry(rec, *src)) {
        note_first_kept_apart(ctx, rel, *src);
        return;
      }
      // A copy deletes nothing: the destination's directory stays.
      if (dst == nullptr && ctx->mode == LIBCDIR_MODE_COPY && meets_dst_dir(ctx, rec, *src)) {
        note_first_kept_apart(ctx, rel, *src);
        return;
      }
      if (dst != nullptr && ((src->flags | dst->flags) & MSTAT_F_HARDLINK) != 0 &&
          cdir_hlink_same_group(rel, rec->hstat_file.get(), rec->o_file.get(), *src, *dst)) {
        // One group, whose sides listed different names first.
        if ((src->flags & MSTAT_F_HARDLINK) != 0) {
          if (ctx->hlink_rewritten.count(src->link.str()) == 0) return;
          cdir_sync_file_reason(ctx, "[%s] hard link to [%s] not current", src->name.c_str(), src->link.c_str());
          links[src->name.str()] = src->link;
          return;
        }
        // The source's first path: the group's data is that of the
        // destination's first path.
        dst = const_cast<mstat_item*>(cdir_hlink_find(rec->o_file.get(), rel, dst->link.str()));
      }
      if (dst == nullptr) {
        cdir_sync_file_reason(ctx, "+cp name=[%s]", src->name.c_str());
        cdir_item_set_status(src, CDIR_ST_NEW);
      } else if (is_privileged_attr_of(key, rewritten)) {
        cdir_sync_file_reason(ctx, "[%s] set again after its file", src->name.c_str());
        cdir_item_set_status(src, CDIR_ST_XATTR);
      } else {
        std::string path;
        cdir_path_build(ctx, &path, rec->idir, key);
        if (cdir_file_differs(ctx, path.c_str(), src, dst, &dst_size) == 0 && !cdir_detail_differs(ctx, rec, src, dst) &&
            !set_again_apart(src)) {
          // Kept: only its mode or owner may still need to follow the source.
          if (!is_plain_file(dst->type)) note_first_kept_apart(ctx, rel, *src);
          ctx->stat.unchanged_count += 1;
          ctx->stat.unchanged_size += static_cast<int64_t>(src->size);
          if (cdir_has_kind_part(src->name) && owner_dst != nullptr && shares_beyond_source(*owner_src, *owner_dst)) {
            owner_kept_attrs.push_back(src);  // set again should a later one write the file apart
          }
          std::string dst_path;
          if (!no_overwrite && cdir_path_build(ctx, &dst_path, rec->odir, key) == 0) {
            cdir_meta_update(ctx, rec, src, *dst, dst_path);
          }
          return;
        }
        // Only a plain file can be repaired block by block; one whose mode
        // or owner must change while it shares its file beyond the source is
        // copied whole, apart from its other names.
        if (!is_plain_file(dst->type) || (shares_beyond_source(*src, *dst) && cdir_meta_differs(ctx, *src, *dst) != 0)) {
          dst_size = 0;
        }
      }
      if (cdir_has_kind_part(src->name) && owner_dst != nullptr && shares_beyond_source(*owner_src, *owner_dst)) {
        // An attribute set in place would reach the file's other names:
        // the file is written apart first, copied whole (a repair that
        // finds it equal would leave it shared).
        if (rewritten == owner_part(key) && owner_sel < sel.size() && sel[owner_sel].item == owner_src) {
          sel[owner_sel].dst_size = 0;
        } else if (rewritten != owner_part(key) && kept_shared_beyond_source(ctx, *owner_src, *owner_dst)) {
          std::string path;
          cdir_path_build(ctx, &path, rec->idir, item_key(*owner_src));
          shared_reason(ctx, path.c_str(), owner_src, owner_dst, CDIR_ST_NONE);
          select_rewrite(owner_src, owner_dst, 0);
          rewritten = owner_part(key);
          // The attributes met before this one were kept on the old file.
          for (mstat_item* kept : owner_kept_attrs) {
            if (!set_again_apart(kept)) continue;
            ctx->stat.unchanged_count -= 1;
            ctx->stat.unchanged_size -= static_cast<int64_t>(kept->size);
            select_rewrite(kept, nullptr, 0);
          }
        }
      }
      if (!cdir_has_kind_part(src->name)) rewritten = owner_part(key);
      if ((src->flags & MSTAT_F_HARDLINK) != 0) {
        links[src->name.str()] = src->link;
        return;
      }
      select_rewrite(src, dst, dst_size);
    };
    for (size_t i = 0; i < count; ++i) {
      if (cdir_need_exit(ctx)) return -1;
      if ((items[i].flags & MSTAT_F_HARDLINK) != 0) {
        peers.push_back(&items[i]);
      } else {
        select(&items[i]);
      }
    }
    near = 0;
    for (mstat_item* peer : peers) {
      if (cdir_need_exit(ctx)) return -1;
      select(peer);
    }
  }
  // A dry run sends nothing; a stopping run's last files may not be sent.
  if ((ctx->trace & LIBCDIR_TRACE_DRY_RUN) == 0 && !cdir_need_exit(ctx)) {
    ctx->stat.sent_count += static_cast<int64_t>(sel.size() + links.size());
  }
  int ret = cdir_transfer_files(ctx, rec, &sel);
  if (ret == 0 && !links.empty()) {
    cdir_batch_drain(ctx);  // the links' targets are written first
    ret = w_hardlink_list_deal(ctx, rec, links);
  }
  return ret;
}

void cdir_cmd_files(libcdir_ctx* ctx, const char* /*text*/, rdir_stat* rec) {
  size_t count = 0;
  int64_t bytes = 0;
  if (rec->hstat_file) {
    auto& items = mstat_get_item(rec->hstat_file.get(), &count);
    for (size_t i = 0; i < count; ++i) bytes += static_cast<int64_t>(items[i].size);
  }
  cdir_stat_files_begin(ctx, static_cast<int64_t>(count), bytes);
  int ret = sync_mode_file_list(ctx, rec);
  cdir_stat_files_end(ctx);
  if (ret != 0) LOG2(LOG2_DBG, "cdir", "[%s] ret=%d", rec->idir.c_str(), ret);
}
