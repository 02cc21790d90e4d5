// The copy pipeline: directory creation, directory times, the transfer of
// a directory's files, the single-file source, and the endpoint handles of
// a copy or sync run.
#include "libcdir/cdir_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "libcdir/cdir_acl_inherit.h"
#include "libcdir/cdir_batch.h"
#include "libcdir/cdir_batch_dirs.h"
#include "libcdir/cdir_batch_xfer.h"
#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_copy_file.h"
#include "libcdir/cdir_batch_pending.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_partial.h"
#include "libcdir/cdir_sync_detail.h"
#include "libcdir/cdir_long_path.h"
#include "libcdir/cdir_sync_meta.h"
#include "libcdir/cdir_walk_rdir2.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/endpoint_bfile.h"
#include "libcdir/endpoint_rdir.h"
#include "libcdir/endpoint_remote.h"
#include "libcdir/entry_ops.h"
#include "liblog/log2.h"
#include "libpal/comm/thread.h"
#include "libpal/err/verr.h"
#include "libpal/os/entry.h"
#include "libpal/os/path.h"

namespace {

bool is_dir_item(const mstat_item& item) { return (item.type & OS_TYPE_MASK) == OS_TYPE_DIR; }

// Local destination: every subdirectory that is not a stream entry.
void l_create_dir_list(libcdir_ctx* ctx, rdir_stat* rec) {
  size_t count = 0;
  auto& items = mstat_get_item(rec->hstat_dir.get(), &count);
  for (size_t i = 0; i < count; ++i) {
    if (cdir_need_exit(ctx)) return;
    mstat_item* item = &items[i];
    if (!is_dir_item(*item)) continue;
    std::string path;
    if (cdir_path_build(ctx, &path, rec->odir, cdir_name_key(item->name)) != 0) {
      cdir_warn_path_too_long(ctx, false, rec->odir, cdir_name_key(item->name));
      continue;
    }
    if (!cdir_trace_file_ops(ctx, rec, item, CDIR_OP_MKDIR, std::string(), path)) continue;
    cdir_l_create_dir(ctx, *item, path);
  }
}

// Sync: the destination root gets a differing mode or owner of the source
// root, like every other directory.
void root_meta_update(libcdir_ctx* ctx) {
  os_dirent d;
  if (vbfile_lstat(ctx->dst.bfile.get(), ctx->dst.root.c_str(), &d) != 0) return;  // a dry run made none
  mstat_item src = cdir_item_of(ctx->src.root_stat, std::string());
  const mstat_item dst = cdir_item_of(d, std::string());
  std::string path = ctx->dst.root;
  path.append(2, '\0');
  // A root that this run made is new: no dry run could trace its update.
  if (ctx->dst.was_missing != 0) {
    cdir_meta_settle_new(ctx, src, dst, path);
    return;
  }
  cdir_meta_update(ctx, nullptr, &src, dst, path);
}

std::string last_component(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const size_t slash = p.find_last_of("/\\");
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The missing parents of the single-file destination `path`.
void make_parent(libcdir_ctx* ctx, const std::string& path) {
  if (ctx->dst.is_local != 0) {
    os_mkdir_parent(path.c_str());
    return;
  }
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) vbfile_mkdirs(ctx->dst.bfile.get(), path.substr(0, slash).c_str());
}

void* file_thread_proc(void* arg) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(cdir_file_thread(static_cast<libcdir_ctx*>(arg))));
}

int open_fail(errp* e, const char* func, const char* fmt, const std::string& a, const char* b) {
  char text[8192];
  snprintf(text, sizeof text, fmt, a.c_str(), b);
  log2_print(nullptr, LOG2_ERR, "cdir", __FILE__, __LINE__, func, "%s", text);
  if (e->code == 0) errp_set(e, __FILE__, __LINE__, func, VERR_GENERAL_FAILURE, "%s", text);
  return -1;
}

}  // namespace

void cdir_cmd_mkdirs(libcdir_ctx* ctx, const char* /*text*/, rdir_stat* rec) {
  if (ctx->mode == LIBCDIR_MODE_COPY && ctx->sub_mode == LIBCDIR_SUB_COPY_OVERWRITE) {
    size_t count = 0;
    auto& items = mstat_get_item(rec->hstat_dir.get(), &count);
    for (size_t i = 0; i < count && !cdir_need_exit(ctx); ++i) cdir_item_set_status(&items[i], CDIR_ST_NEW);
  }
  if ((ctx->direction & CDIR_DIR_L2R) != 0) {
    r_create_dir_list(ctx, rec);
    return;
  }
  l_create_dir_list(ctx, rec);
}

void cdir_cmd_dir_done(libcdir_ctx* ctx, const char* text, rdir_stat* rec) {
  const bool is_root = rec->idir == ctx->src.root;
  if (is_root && ctx->mode == LIBCDIR_MODE_SYNC) root_meta_update(ctx);
  if (cdir_dry_run(ctx)) return;
  cdir_drop_inherited_acls(ctx, rec);
  cdir_partial_drop_unused(ctx, rec->odir);
  if ((ctx->direction & CDIR_DIR_L2R) != 0) {
    const mstat_item self = is_root ? cdir_item_of(ctx->src.root_stat, std::string()) : rec->self;
    const char* path = text != nullptr ? text : rec->odir.c_str();
    if (cdir_r_dir_needs_open(ctx, self)) {
      // Opened to its owner while it was filled: now its mode, with the times.
      cdir_r_dir_close(ctx, path, self);
      return;
    }
    if (self.atime == 0 && self.mtime == 0) return;
    // Nothing waits for a directory's times: the next directories' work
    // goes on while the request travels.
    vbfile_lutime_later(ctx->dst.bfile.get(), path, self.atime, self.mtime);
    return;
  }
  cdir_l_touch_dir(ctx, *rec);
}

int cp_big_file_list(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel, size_t from, size_t to) {
  // Paths and traces in list order first, then the transfers (side by side
  // where they are independent), a slice of the list at a time so that a
  // huge directory does not hold two paths for each of its files at once.
  // Streams sort after every plain file, so a stream's file is always in
  // its slice or an earlier one.
  // Streamed files land after the small files of the outstanding batch.
  constexpr size_t kSlice = 4096;
  if (from < to) cdir_batch_drain(ctx);
  std::vector<cdir_copy_job> jobs;
  jobs.reserve(std::min(to - from, kSlice));
  for (size_t i = from; i < to; ++i) {
    if (cdir_need_exit(ctx)) return -1;
    cdir_sel& s = (*sel)[i];
    const std::string key = cdir_name_key(s.item->name);
    std::string src;
    std::string dst;
    if (cdir_path_build(ctx, &src, rec->idir, key) != 0) {
      cdir_warn_path_too_long(ctx, true, rec->idir, key);
    } else if (cdir_path_build(ctx, &dst, rec->odir, key) != 0) {
      cdir_warn_path_too_long(ctx, false, rec->odir, key);
    } else if (cdir_trace_file_ops(ctx, rec, s.item, CDIR_OP_TRANSFER, src, dst)) {
      // Without a destination listing only a directory this run made is
      // known to hold nothing.
      const bool dst_new = rec->dest_new != 0 || (rec->o_file && cdir_item_status(*s.item) == CDIR_ST_NEW);
      jobs.push_back(cdir_copy_job{s.item, s.dst_size, dst_new, std::move(src), std::move(dst)});
    }
    if (jobs.size() == kSlice || i + 1 == to) {
      cdir_copy_sync_jobs(ctx, &jobs);
      jobs.clear();
    }
  }
  return cdir_need_exit(ctx) ? -1 : 0;
}

int cdir_transfer_files(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel) {
  // By size, ascending; the streams and attributes of files come after
  // every plain file, so that the file they belong to exists when they are
  // written.
  for (cdir_sel& s : *sel) s.stream = cdir_has_kind_part(s.item->name);
  std::stable_sort(sel->begin(), sel->end(), [](const cdir_sel& a, const cdir_sel& b) {
    if (a.stream != b.stream) return b.stream;
    return a.item->size < b.item->size;
  });
  switch (ctx->direction) {
    case CDIR_DIR_L2L:
      return cp_big_file_list(ctx, rec, sel, 0, sel->size());
    case CDIR_DIR_R2L:
      return rl_file_list(ctx, rec, sel);
    case CDIR_DIR_L2R:
      return lr_up_small_file_list(ctx, rec, sel);
    default:
      return rr_file_list(ctx, rec, sel);
  }
}

int cdir_file_thread(libcdir_ctx* ctx) {
  LOG2(LOG2_DBG, "cdir", "==>\n");
  const std::string src = ctx->src.root;
  std::string dst = ctx->dst.root;
  const std::string& given = ctx->dst.url;
  if (ctx->dst.not_exist != 0) {
    if (!given.empty() && (given.back() == '/' || given.back() == '\\')) dst = os_path_join(dst, last_component(src));
  } else if (ctx->dst.is_dir != 0) {
    dst = os_path_join(dst, last_component(src));
  }
  mstat_item st = cdir_item_of(ctx->src.root_stat, last_component(src));
  std::string src_zz = src;
  src_zz.append(2, '\0');
  std::string dst_zz = dst;
  dst_zz.append(2, '\0');
  int ret = -1;
  if (ctx->mode == LIBCDIR_MODE_COPY || ctx->mode == LIBCDIR_MODE_SYNC) {
    os_dirent d;
    const bool dst_exists = ctx->mode == LIBCDIR_MODE_SYNC && vbfile_lstat(ctx->dst.bfile.get(), dst.c_str(), &d) == 0;
    int64_t dst_size = 0;
    bool differs = true;
    if (dst_exists) {
      mstat_item other = cdir_item_of(d, st.name);
      differs = cdir_file_differs(ctx, src.c_str(), &st, &other, &dst_size) != 0 ||
                cdir_content_differs(ctx, src_zz, dst_zz, &st, &other);
      if ((other.type & 0x1ff) != OS_TYPE_FILE) dst_size = 0;  // only a plain file is repaired
      if (!differs) cdir_meta_update(ctx, nullptr, &st, other, dst_zz);
    }
    ret = 0;
    if (!differs) {
      ctx->stat.unchanged_count += 1;
      ctx->stat.unchanged_size += static_cast<int64_t>(st.size);
    }
    if (differs && cdir_trace_file_ops(ctx, nullptr, &st, CDIR_OP_TRANSFER, src_zz, dst_zz)) {
      if (ctx->dst.not_exist != 0) make_parent(ctx, dst);
      ctx->stat.sent_count += 1;
      ret = cdir_copy_sync_file2(ctx, st, dst_size, src_zz, dst_zz);
    }
  }
  if (ret != 0) LOG2(LOG2_DBG, "cdir", "ret=%d\n", ret);
  LOG2(LOG2_VERB, "cdir", "<==\n");
  return ret;
}

// Each remote side's handles opened below (reader, batches, file data) want
// a client context each; the set-up context serves the first, the others
// start connecting now, side by side, and the opens take them in order.
static void start_connects(libcdir_ctx* ctx, const libcdir_param& param) {
  const bool tree = ctx->src_is_file == 0;
  const size_t src_handles = tree ? 3 : 1;
  const size_t dst_handles = tree ? ((ctx->need_compare != 0 && param.o_url) ? 3 : 2) : 1;
  for (auto [side, handles] : {std::pair{&ctx->src, src_handles}, std::pair{&ctx->dst, dst_handles}}) {
    if (side->is_local != 0) continue;
    const size_t have = side->cli != nullptr ? 1 : 0;
    if (handles > have) endpoint_remote_preconnect(ctx, side, handles - have);
  }
}

int cdir_copy_sync_open(libcdir_ctx* ctx, libcdir_param* param) {
  errp* e = &param->errp;
  start_connects(ctx, *param);
  if (ctx->src_is_file == 0) {
    ctx->src.rdir.reset(vrdir_open(ctx, &ctx->src, param->i_enum, false));
    if (ctx->src.rdir == nullptr) {
      return open_fail(e, "dir_cp_sync_init", "vrdir_open [%s] error: %s", cdir_side_shown(ctx->src), errp_str(e));
    }
    if ((param->i_enum.flag & RDIR_F_RECURSIVE) != 0) {
      ctx->src.rdir2.reset(cdir_rdir2_start(ctx, true));
      if (ctx->src.rdir2 == nullptr) return open_fail(e, "dir_cp_sync_init", "%s%s", "i_rdir2_work start failed", "");
    }
    if (ctx->need_compare != 0 && param->o_url) {
      ctx->dst.rdir.reset(vrdir_open(ctx, &ctx->dst, param->o_enum, true));
      if (ctx->dst.rdir == nullptr) {
        return open_fail(e, "dir_cp_sync_init", "vrdir_open [%s] error: %s", cdir_side_shown(ctx->dst), errp_str(e));
      }
      if ((param->o_enum.flag & RDIR_F_RECURSIVE) != 0) {
        ctx->dst.rdir2.reset(cdir_rdir2_start(ctx, false));
        if (ctx->dst.rdir2 == nullptr) return open_fail(e, "dir_cp_sync_init", "%s%s", "o_rdir2_work start failed", "");
      }
    }
    if (!cdir_dry_run(ctx) && (ctx->direction == CDIR_DIR_L2L || ctx->direction == CDIR_DIR_R2L)) {
      if (os_mkdir_p(ctx->dst.root.c_str()) != 0) {
        const int saved = errno;
        const int32_t code = os_verr_get(saved);
        LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "mkdirs [%s] eno=%d error: ", ctx->dst.root.c_str(), code);
        char text[256];
        ERRP_SET(e, code, "%s", os_errno_str(saved, text, sizeof text));
        return -1;
      }
      if (ctx->dst.not_exist != 0 && ctx->dst.is_local != 0) ctx->dst.made = 1;
    }
  }
  // Batches exist only where a side is remote, and only for a tree.
  for (cdir_side* side : {&ctx->src, &ctx->dst}) {
    if (side->is_local != 0 || ctx->src_is_file != 0) continue;
    side->mfile.reset(cdir_mfile_open(ctx, side, param->mfile_opt));
    if (side->mfile == nullptr) {
      return open_fail(e, "dir_cp_sync_init", "vmfile_open [%s] error: %s", cdir_side_shown(*side), errp_str(e));
    }
  }
  ctx->src.bfile.reset(vbfile_init_side(ctx, &ctx->src, e));
  if (ctx->src.bfile == nullptr) return open_fail(e, "dir_cp_sync_init", "vbfile_init [%s] error: %s", cdir_side_shown(ctx->src), errp_str(e));
  ctx->dst.bfile.reset(vbfile_init_side(ctx, &ctx->dst, e));
  if (ctx->dst.bfile == nullptr) {
    return open_fail(e, "dir_cp_sync_init", "vbfile_init_read [%s] error: %s", cdir_side_shown(ctx->dst), errp_str(e));
  }
  // A remote destination root that no reader created (copy without
  // comparison) is made here, before the first batch goes into it.
  if (ctx->src_is_file == 0 && ctx->dst.is_local == 0 && ctx->dst.not_exist != 0 && !cdir_dry_run(ctx)) {
    if (vbfile_mkdirs(ctx->dst.bfile.get(), ctx->dst.root.c_str()) != 0) {
      errp_assign(e, &ctx->dst.bfile->err);
      return -1;
    }
    ctx->dst.not_exist = 0;
    ctx->dst.is_dir = 1;
  }
  if (ctx->src_is_file != 0) {
    ctx->work_thread.reset(os_thread_init2("file_work", file_thread_proc, ctx, 0, 0));
    if (ctx->work_thread == nullptr) {
      return open_fail(e, "libcdir_init_2", "os_thread_init error: %s%s", os_last_errno_str(), "");
    }
  }
  return 0;
}
