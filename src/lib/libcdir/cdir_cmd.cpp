// Command records, posting, and the command handler's dispatch by mode.
#include "libcdir/cdir_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "libcdir/cdir_batch_pending.h"
#include "libcdir/cdir_copy.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_dir_streams.h"
#include "libcdir/cdir_list.h"
#include "libcdir/cdir_walk.h"
#include "liblog/log2.h"
#include "libpal/comm/cmder.h"
#include "libpal/err/check.h"
#include "libpal/os/beneath.h"

namespace {

// How long one post waits for room in the command queue before it asks
// again whether the run is stopping (ms).
constexpr int64_t kPostSliceMs = 1000;

mstat_ptr share_list(const mstat_ptr& ms) {
  if (!ms) return nullptr;
  mstat_ref_add(ms.get());
  return mstat_ptr(ms.get());
}

// A command's work in one mode; null: the command is dropped in that mode.
using cmd_fn = void (*)(libcdir_ctx* ctx, const char* text, rdir_stat* rec);

// What the handler does per command type. CMD_FILES counts the files in
// every mode as the walk posts it. The copy and sync columns are
// where the copy pipeline and the sync comparison plug in.
struct cmd_row {
  int32_t type;
  bool count_files;
  cmd_fn copy;
  cmd_fn sync;
  cmd_fn ls;
};

constexpr cmd_row kCmdTable[] = {
    // type             count  copy     sync     ls
    {CMD_DIR_PAIR,      false, cdir_dir_pair, cdir_dir_pair, nullptr},
    {CMD_FILES,         true,  cdir_cmd_files, cdir_cmd_files, cdir_list_files},
    {CMD_MKDIRS,        false, cdir_cmd_mkdirs, cdir_cmd_mkdirs, nullptr},
    {CMD_DIR_ENTERED,   false, nullptr, nullptr, cdir_list_dir_entered},
    {CMD_DIR_STREAMS,   false, cdir_cmd_dir_streams, cdir_cmd_dir_streams, cdir_list_dir_streams},
    {CMD_DIR_DONE,      false, cdir_cmd_dir_done, cdir_cmd_dir_done, nullptr},
    {CMD_ROOT_STREAMS,  false, cdir_cmd_root_streams, cdir_cmd_root_streams, nullptr},
};

const cmd_row* cmd_row_of(int32_t type) {
  for (const cmd_row& row : kCmdTable) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

cmd_fn cmd_fn_of(const cmd_row& row, uint32_t mode) {
  switch (mode) {
    case LIBCDIR_MODE_COPY: return row.copy;
    case LIBCDIR_MODE_SYNC: return row.sync;
    case LIBCDIR_MODE_LS: return row.ls;
    default: return nullptr;
  }
}

}  // namespace

rdir_stat_ptr rdir_stat_share(const rdir_stat& r) {
  auto out = std::make_unique<rdir_stat>();
  out->idir = r.idir;
  out->odir = r.odir;
  out->self = r.self;
  out->dest_exists = r.dest_exists;
  out->dest_new = r.dest_new;
  out->hstat_file = share_list(r.hstat_file);
  out->hstat_dir = share_list(r.hstat_dir);
  out->o_file = share_list(r.o_file);
  out->o_dir = share_list(r.o_dir);
  out->held = r.held;
  return out;
}

size_t cdir_mstat_count(const mstat_ptr& ms) { return ms ? ms->count : 0; }

namespace {

// True when the first component of `odir` below the root (its first
// `root_size` bytes) that is not a directory is one that a dry run would
// have replaced by a directory: the run would go on there. Only a dry run
// that replaced something asks, so the look at each prefix costs nothing
// otherwise.
bool first_non_dir_dry_removed(const libcdir_ctx* ctx, const std::string& odir, size_t root_size) {
  for (size_t at = odir.find('/', root_size + 1);; at = odir.find('/', at + 1)) {
    const std::string part = odir.substr(0, at);
    struct stat st {};
    if (lstat(part.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return ctx->dry_removed.count(part) != 0;
    if (at == std::string::npos) return false;
  }
}

// A local destination directory one of whose components below the root is
// not a directory of its own: a listing that named a link and then a
// directory of the same name (or a link planted by anyone) would lead the
// writes, and a sync's removals, outside the destination. Nothing of such
// a directory is touched; it counts as one failed directory. A dry run
// passes over the entries the run would have replaced by a directory.
// One resolution by the kernel, whatever the depth of the tree: looking at
// every prefix of every directory would cost a deep tree cubic time.
bool odir_leaves_root(libcdir_ctx* ctx, int32_t type, const rdir_stat& rec) {
  if (ctx->dst.is_local == 0 || (ctx->mode != LIBCDIR_MODE_COPY && ctx->mode != LIBCDIR_MODE_SYNC)) return false;
  const std::string& root = ctx->dst.root;
  if (rec.odir.size() <= root.size() || rec.odir.compare(0, root.size(), root) != 0) return false;
  std::string_view rel(rec.odir);
  rel.remove_prefix(root.size());
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return false;
  const os_fd root_fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A root that is missing yet holds nothing to lead anywhere.
  if (!root_fd || !os_path_leaves_dirs(root_fd.get(), rel)) return false;
  if (!ctx->dry_removed.empty() && first_non_dir_dry_removed(ctx, rec.odir, root.size())) return false;
  // A copy that met a non-directory in the directory's own place has
  // counted that conflict when it tried to make the directory.
  struct stat st {};
  const bool counted =
      ctx->mode == LIBCDIR_MODE_COPY && lstat(rec.odir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  if (type == CMD_FILES && !counted) {
    LOG2(LOG2_ERR, "cdir", "odir=[%s] error: a component is not a directory, skipped\n", rec.odir.c_str());
    ctx->stat.o_dir_fail_count += 1;
  }
  return true;
}

// Handles one command on the calling thread.
void run_cmd(libcdir_ctx* ctx, int32_t type, const char* text, rdir_stat* rec) {
  if (cdir_need_exit(ctx)) return;
  const cmd_row* row = cmd_row_of(type);
  if (row == nullptr) {
    LOG2(LOG2_ERR, "cdir", "invalid cmd type=%d\n", type);
    return;
  }
  if (rec == nullptr) return;
  if (odir_leaves_root(ctx, type, *rec)) return;
  cmd_fn fn = cmd_fn_of(*row, ctx->mode);
  if (fn == nullptr) return;
  // A directory is done once its outstanding upload is in; any other
  // command but the next files collects that upload first.
  if (type == CMD_DIR_DONE && !ctx->batch_pending.empty()) {
    std::shared_ptr<rdir_stat> shared(rdir_stat_share(*rec).release());
    const bool has_text = text != nullptr;
    std::string t = has_text ? text : "";
    cdir_batch_after(ctx, [ctx, fn, shared, has_text, t] { fn(ctx, has_text ? t.c_str() : nullptr, shared.get()); });
    return;
  }
  // Subdirectories need not wait for the outstanding batches either: on a
  // remote destination they are made by a batch on the destination's batch
  // handle, which runs it behind the outstanding uploads (its codes are
  // collected after theirs); on a local one the outstanding batches are
  // reads whose files land in their own directories, never at the path of
  // a subdirectory made now.
  if (type != CMD_FILES && type != CMD_MKDIRS) cdir_batch_drain(ctx);
  fn(ctx, text, rec);
}

}  // namespace

int cdir_cmd_post(libcdir_ctx* ctx, int32_t type, const char* text, rdir_stat_ptr rec) {
  // Files are counted as the walk posts them, so the totals are complete
  // when the walk ends, however far behind the command thread is.
  const cmd_row* row = cmd_row_of(type);
  if (row != nullptr && row->count_files && rec != nullptr && !cdir_need_exit(ctx)) {
    cdir_cmd_count_files(ctx, rec.get());
  }
  // Without a command thread (a listing) the command is handled here, in
  // the same order.
  if (ctx->hcmder == nullptr) {
    run_cmd(ctx, type, text, rec.get());
    return 0;
  }
  for (;;) {
    int ret = cmder_post_text(ctx->hcmder.get(), type, text, rec.get(), kPostSliceMs);
    if (ret == 0) {
      rec.release();  // the queue's now; cdir_cmd_release frees it
      return 0;
    }
    if (cdir_need_exit(ctx)) return ret;  // dropped like every command of a stopping run
    if (ret != -2) {
      LOG2(LOG2_ERR, "cdir", "cmder_post_msg type=%d ret=%d failed\n", type, ret);
      return ret;
    }
  }
}

void cdir_cmd_count_files(libcdir_ctx* ctx, rdir_stat* rec) {
  if (!rec->hstat_file) return;
  size_t count = 0;
  auto& items = mstat_get_item(rec->hstat_file.get(), &count);
  for (size_t i = 0; i < count; ++i) {
    if (cdir_need_exit(ctx)) return;
    const auto size = static_cast<int64_t>(items[i].size);
    cdir_stat_enum_file(ctx, true, items[i].name.c_str(), size);
    ctx->stat.total_size += size;
  }
}

void cdir_cmd_handler(int32_t type, const void* text, uint32_t /*size*/, cmder_ctx* cctx,
                      void* extra) {
  auto* ctx = static_cast<libcdir_ctx*>(cctx->user);
  PL_ASSERT(ctx != nullptr);
  run_cmd(ctx, type, static_cast<const char*>(text), static_cast<rdir_stat*>(extra));
}

void cdir_cmd_release(void* /*user*/, void* extra) { delete static_cast<rdir_stat*>(extra); }
