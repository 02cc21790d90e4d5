// Attributes of subdirectories, through the files' selection and transfer.
#include "libcdir/cdir_dir_streams.h"

#include <string>

#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_sync.h"
#include "libcdir/cdir_walk_util.h"
#include "libpal/os/listdir.h"
#include "librdir/stat_mstat.h"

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
// Null for a null `dirs`.
mstat_ptr stream_items(mstat* dirs, mstat* source_dirs) {
  if (dirs == nullptr) return nullptr;
  mstat_ptr out(mstat_new());
  size_t count = 0;
  const mstat_item* items = mstat_get_item(dirs, &count);
  for (size_t i = 0; i < count; ++i) {
    if (is_dir_item(items[i])) continue;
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

}  // namespace

bool cdir_has_stream_items(mstat* dirs) {
  if (dirs == nullptr) return false;
  size_t count = 0;
  const mstat_item* items = mstat_get_item(dirs, &count);
  for (size_t i = 0; i < count; ++i) {
    if (!is_dir_item(items[i])) return true;
  }
  return false;
}

void cdir_cmd_dir_streams(libcdir_ctx* ctx, const char* /*text*/, rdir_stat* rec) {
  // A record of their own, in which the attributes are the files.
  rdir_stat streams;
  streams.idir = rec->idir;
  streams.odir = rec->odir;
  streams.self = rec->self;
  streams.dest_exists = rec->dest_exists;
  streams.hstat_file = stream_items(rec->hstat_dir.get(), nullptr);
  streams.o_file = stream_items(rec->o_dir.get(), rec->hstat_dir.get());
  cdir_cmd_count_files(ctx, &streams);
  if (streams.o_file) cdir_dir_pair(ctx, nullptr, &streams);
  if (cdir_need_exit(ctx) || cdir_mstat_count(streams.hstat_file) == 0) return;
  cdir_cmd_files(ctx, nullptr, &streams);
}
