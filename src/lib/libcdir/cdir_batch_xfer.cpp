// The batch transfers of directions 1, 2 and 3.
#include "libcdir/cdir_batch_xfer.h"

#include <cstdint>
#include <memory>

#include "libcdir/cdir_batch_files.h"
#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_copy.h"
#include "libcdir/cdir_copy_file.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_long_path.h"
#include "libcdir/cdir_src_change.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/entry_ops.h"
#include "liblog/log2.h"
#include "libpal/string/str_base64.h"

namespace {

void trace_transfer(libcdir_ctx* ctx, rdir_stat* rec, mstat_item* item, const std::string& src) {
  cdir_trace_file_ops(ctx, rec, item, CDIR_OP_TRANSFER, src, std::string());
}

}  // namespace

int rl_file_list(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel) {
  size_t i = 0;
  for (; i < sel->size() && (*sel)[i].item->size == 0; ++i) {
    if (cdir_need_exit(ctx)) return -1;
    mstat_item* item = (*sel)[i].item;
    trace_transfer(ctx, rec, item, std::string());
    alloc_file_data_node(ctx, rec, *item, nullptr, 0);
  }
  size_t next = i;
  // The files land when the next directory's read batch has gone out.
  std::shared_ptr<rdir_stat> dir(rdir_stat_share(*rec).release());
  int ret = 0;
  // One read batch after the other until the small files are taken.
  for (size_t from = next; ret == 0 && from < sel->size() && cdir_item_is_small(ctx, *(*sel)[from].item);
       from = next) {
    ret = r_get_small_file_list_deferred(ctx, rec, sel, from, sel->size(), &next,
                                         [ctx, dir](mstat_item* item, const char* data, size_t len) {
                                           alloc_file_data_node(ctx, dir.get(), *item, data, len);
                                         });
  }
  const int big = cp_big_file_list(ctx, rec, sel, next, sel->size());
  return ret != 0 ? ret : big;
}

int lr_up_small_file_list(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel) {
  cdir_up_batch batch;
  size_t i = 0;
  for (; i < sel->size() && cdir_item_is_small(ctx, *(*sel)[i].item); ++i) {
    if (cdir_need_exit(ctx)) return -1;
    mstat_item* item = (*sel)[i].item;
    std::string src;
    if (cdir_path_build(ctx, &src, rec->idir, cdir_name_key(item->name)) != 0) {
      cdir_warn_path_too_long(ctx, true, rec->idir, cdir_name_key(item->name));
      continue;
    }
    // Read even in a dry run: the read is part of what the run reports.
    cdir_small_read read{item->mtime, false};
    const int64_t got = cdir_item_has_data(*item)
                            ? cdir_read_local_mfile_base64(ctx, src, static_cast<int64_t>(item->size), &read)
                            : 0;
    trace_transfer(ctx, rec, item, src);
    // A file that could not be read is left alone (counted as a source
    // failure): an empty file must not replace the destination's copy.
    if (got < 0) continue;
    cdir_pace(ctx, got);
    if (read.grown) {
      // No longer small: copied through the file-data handles now, before
      // its streams, which follow every plain file in the batch.
      std::string dst;
      if (!cdir_dry_run(ctx) && cdir_path_build(ctx, &dst, rec->odir, cdir_name_key(item->name)) == 0) {
        cdir_copy_sync_file2(ctx, *item, (*sel)[i].dst_size, src, dst);
      }
      continue;
    }
    // What was read carries the time it was read under; a file that kept
    // changing, one that no comparison takes for current.
    const int64_t mtime = read.changed ? cdir_unfinished_mtime(item->mtime) : read.mtime;
    cdir_up_batch_add(ctx, rec, &batch, *item, got > 0 ? ctx->obuf.data() : "", mtime);
  }
  if (!batch.items.empty() && !cdir_dry_run(ctx)) {
    const int ret = r_up_small_file_list(ctx, rec, std::move(batch));
    if (ret != 0) return ret;
  }
  return cp_big_file_list(ctx, rec, sel, i, sel->size());
}

int rr_file_list(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel) {
  cdir_up_batch batch;
  size_t i = 0;
  for (; i < sel->size() && (*sel)[i].item->size == 0; ++i) {
    if (cdir_need_exit(ctx)) return -1;
    mstat_item* item = (*sel)[i].item;
    trace_transfer(ctx, rec, item, std::string());
    cdir_up_batch_add(ctx, rec, &batch, *item, "");
  }
  size_t next = i;
  const cdir_file_data_fn to_upload = [&](mstat_item* item, const char* data, size_t len) {
    char* b64 = ctx->obuf.data();
    b64[0] = '\0';
    if (len > 0 && str_base64_encode(data, len, b64, ctx->obuf.size()) < 0) {
      cdir_stat_o_fail(ctx, true, item->name.c_str());
      return;
    }
    cdir_pace(ctx, static_cast<int64_t>(len));
    cdir_up_batch_add(ctx, rec, &batch, *item, b64);
  };
  int ret = 0;
  // One read batch after the other until the small files are taken.
  for (size_t from = next; ret == 0 && from < sel->size() && cdir_item_is_small(ctx, *(*sel)[from].item);
       from = next) {
    ret = r_get_small_file_list_data(ctx, rec, sel, from, sel->size(), &next, to_upload);
  }
  if (ret == 0 && !batch.items.empty() && !cdir_dry_run(ctx)) ret = r_up_small_file_list(ctx, rec, std::move(batch));
  if (ret != 0) return ret;
  return cp_big_file_list(ctx, rec, sel, next, sel->size());
}
