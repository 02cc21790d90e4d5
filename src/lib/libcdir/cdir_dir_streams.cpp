// Attributes and ACLs of directories, through the files' selection and
// transfer.
#include "libcdir/cdir_dir_streams.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_sync.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/endpoint_bfile.h"
#include "liblog/log2.h"
#include "libpal/err/verr.h"
#include "libpal/os/listdir.h"
#include "libpal/os/path.h"
#include "librdir/stat_mstat.h"
#include "librdir/stat_parse.h"

namespace {

bool is_dir_item(const mstat_item& item) { return (item.type & OS_TYPE_MASK) == OS_TYPE_DIR; }

// The key of the directory a stream item belongs to ("d\0\0").
std::string owner_key(const mstat_item& item) {
  std::string key = cdir_name_key(item.name);
  key.resize(key.find('\0'));
  return key.append(2, '\0');
}

// A new list of the stream items of `dirs` (in their order, so a sorted
// list gives a sorted one) whose directory the source list `source_dirs`
// also holds as a directory; with a null `source_dirs`, every stream item.
// Items whose directory is named in one of `kept` (destination entries a
// copy leaves as they are) are left out. Null for a null `dirs`.
mstat_ptr stream_items(mstat* dirs, mstat* source_dirs, std::initializer_list<mstat*> kept = {}) {
  if (dirs == nullptr) return nullptr;
  mstat_ptr out(mstat_new());
  size_t count = 0;
  const auto& items = mstat_get_item(dirs, &count);
  for (size_t i = 0; i < count; ++i) {
    if (is_dir_item(items[i])) continue;
    const std::string owner = owner_key(items[i]);
    if (std::any_of(kept.begin(), kept.end(), [&](mstat* k) { return cdir_mstat_find(k, owner) != nullptr; })) continue;
    if (source_dirs != nullptr) {
      // A directory the source lacks, or has as another kind, goes away
      // with all its attributes in the pairing.
      const mstat_item* owner = cdir_mstat_find(source_dirs, owner_key(items[i]));
      if (owner == nullptr || !is_dir_item(*owner)) continue;
    }
    mstat_cp_alloc(out.get(), items[i]);
  }
  return out;
}

// The name of the root's own items: the directory itself.
constexpr const char* kRootName = ".";

// The listing flags that ask a side's root for the attributes and ACLs the
// run's enumeration asks of every other entry.
uint32_t root_list_flags(const libcdir_ctx* ctx) {
  uint32_t flags = 0;
  if (ctx->i_enum_flag & RDIR_F_XATTR) flags |= OS_LS_XATTR;
  if (ctx->i_enum_flag & RDIR_F_PRIV_XATTR) flags |= OS_LS_PRIV_XATTR;
  if (ctx->i_enum_flag & RDIR_F_ACL) flags |= OS_LS_ACL;
  return flags;
}

bool is_attribute_kind(std::string_view kind) { return kind == "X" || kind == "P" || kind == "A"; }

// The attribute items of a side's root into `out`, named after kRootName.
// False when the side cannot list them (counted as a failed attribute of
// that side, so the run ends with warnings); a root that does not exist
// (yet) has none.
bool root_stream_items(libcdir_ctx* ctx, bool is_source, mstat* out) {
  const cdir_side& side = is_source ? ctx->src : ctx->dst;
  vbfile* h = side.bfile.get();
  std::string list;
  if (vbfile_xattr_info(h, side.root.c_str(), root_list_flags(ctx), &list) != 0) {
    const errp& e = h->err;
    if (e.code == VERR_FILE_NOT_FOUND || e.code == VERR_PATH_NOT_FOUND) return true;
    LOG2(LOG2_WARN, "cdir", "[%s] attributes of the root not listed, left as they are: %s", side.root.c_str(),
         errp_str(&e));
    cdir_stat_group& g = ctx->stat.group[(ctx->i_enum_flag & RDIR_F_XATTR) ? CDIR_STAT_STREAM : CDIR_STAT_ACL];
    (is_source ? g.i_fail_count : g.o_fail_count) += 1;
    return false;
  }
  mstat_item dir = cdir_item_of(side.root_stat, kRootName);
  dir.type = OS_TYPE_DIR;
  dir.ext = std::move(list);
  mstat_ptr all(mstat_new());
  stat_add_stream_items(all.get(), dir, kRootName);
  // Attributes and ACLs only: a listing that names another kind of stream
  // for the root is not followed.
  size_t count = 0;
  const auto& items = mstat_get_item(all.get(), &count);
  for (size_t i = 0; i < count; ++i) {
    const std::string key = cdir_name_key(items[i].name);
    const std::vector<std::string_view> parts = os_pathzz_split(key.c_str());
    if (parts.size() == 3 && is_attribute_kind(parts[1])) mstat_cp_alloc(out, items[i]);
  }
  cdir_mstat_sort(out);
  return true;
}

// A record of their own for a directory's stream items, in which the items
// are the files: the paths and own stat of `rec`, no lists yet.
rdir_stat streams_record(const rdir_stat& rec) {
  rdir_stat streams;
  streams.idir = rec.idir;
  streams.odir = rec.odir;
  streams.self = rec.self;
  streams.dest_exists = rec.dest_exists;
  return streams;
}

// Counts, pairs and transfers the stream items of `streams`.
void run_streams(libcdir_ctx* ctx, rdir_stat* streams) {
  cdir_cmd_count_files(ctx, streams);
  if (streams->o_file) cdir_dir_pair(ctx, nullptr, streams);
  if (cdir_need_exit(ctx) || cdir_mstat_count(streams->hstat_file) == 0) return;
  cdir_cmd_files(ctx, nullptr, streams);
}

}  // namespace

bool cdir_has_stream_items(mstat* dirs) {
  if (dirs == nullptr) return false;
  size_t count = 0;
  const auto& items = mstat_get_item(dirs, &count);
  for (size_t i = 0; i < count; ++i) {
    if (!is_dir_item(items[i])) return true;
  }
  return false;
}

void cdir_cmd_dir_streams(libcdir_ctx* ctx, const char* /*text*/, rdir_stat* rec) {
  rdir_stat streams = streams_record(*rec);
  // A copy keeps a destination file where the source has a directory
  // (the pairing counts the conflict): the directory's attributes stay out;
  // copy_no_overwrite changes no attribute of an existing directory either.
  mstat* kept_files = ctx->mode == LIBCDIR_MODE_COPY ? rec->o_file.get() : nullptr;
  mstat* kept_dirs = ctx->sub_mode == LIBCDIR_SUB_COPY_NO_OVERWRITE ? rec->o_dir.get() : nullptr;
  streams.hstat_file = stream_items(rec->hstat_dir.get(), nullptr, {kept_files, kept_dirs});
  streams.o_file = stream_items(rec->o_dir.get(), rec->hstat_dir.get());
  run_streams(ctx, &streams);
}

void cdir_cmd_root_streams(libcdir_ctx* ctx, const char* /*text*/, rdir_stat* rec) {
  rdir_stat streams = streams_record(*rec);
  streams.hstat_file.reset(mstat_new());
  if (!root_stream_items(ctx, true, streams.hstat_file.get())) return;
  // Compared with the destination's where the directory's entries are.
  if (ctx->need_compare) {
    streams.o_file.reset(mstat_new());
    if (!root_stream_items(ctx, false, streams.o_file.get())) return;
  }
  run_streams(ctx, &streams);
}
