// The breadth-first walk of the source tree on the work thread "cdir_work":
// reading one directory at a time (or taking it from a recursive side's
// map), queueing the subdirectories, and posting each directory's commands.
#include "libcdir/cdir_walk.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_walk_rdir2.h"
#include "libcdir/cdir_walk_read.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/endpoint_rdir.h"
#include "liblog/log2.h"
#include "libpal/comm/queue.h"
#include "libpal/err/verr.h"
#include "libpal/os/path.h"

namespace {

uint32_t side_enum_flag(libcdir_ctx* ctx, bool is_source) {
  if (is_source) return ctx->i_enum_flag;
  return ctx->param != nullptr ? ctx->param->o_enum.flag : 0;
}

bool side_is_recursive(libcdir_ctx* ctx, bool is_source) {
  return (side_enum_flag(ctx, is_source) & RDIR_F_RECURSIVE) != 0;
}

cdir_side& side_of(libcdir_ctx* ctx, bool is_source) { return is_source ? ctx->src : ctx->dst; }

bool mode_writes(libcdir_ctx* ctx) {
  return ctx->mode == LIBCDIR_MODE_COPY || ctx->mode == LIBCDIR_MODE_SYNC;
}

rdir_stat_ptr read_side(libcdir_ctx* ctx, bool is_source, const char* dir,
                        const rdir_stat* child, bool* skip) {
  *skip = false;
  if (side_is_recursive(ctx, is_source)) {
    return rdir2_get_dir_stat(ctx, is_source, dir, child, skip);
  }
  return rdir_read_stat(ctx, is_source, dir, child);
}

void log_worker(const rdir_stat& rec) {
  log2_print(nullptr, LOG2_VERB, "cdir", __FILE__, __LINE__, "cdir_worker", "[%s] [%d]",
             rec.idir.c_str(), rec.dest_exists);
}

// Posts the commands of one directory and reads its subdirectories. False
// when the walk must end.
bool visit_dir(libcdir_ctx* ctx, rdir_stat_ptr rec) {
  log_worker(*rec);
  rdir_stat_ptr dst;
  if (ctx->need_compare && rec->dest_exists) {
    bool skip = false;
    dst = read_side(ctx, false, rec->odir.c_str(), nullptr, &skip);
    if (!dst) return false;
    cdir_mstat_sort(dst->hstat_file.get());
    cdir_mstat_sort(dst->hstat_dir.get());
    rec->o_file = std::move(dst->hstat_file);
    rec->o_dir = std::move(dst->hstat_dir);
  }
  cdir_mstat_sort(rec->hstat_file.get());
  cdir_mstat_sort(rec->hstat_dir.get());
  const bool has_dst = dst != nullptr;
  const bool writes = mode_writes(ctx);

  if (has_dst && writes) cdir_cmd_post(ctx, CMD_DIR_PAIR, nullptr, rdir_stat_share(*rec));

  if (cdir_mstat_count(rec->hstat_dir) > 0) {
    if (!has_dst && writes) cdir_cmd_post(ctx, CMD_MKDIRS, nullptr, rdir_stat_share(*rec));
    bool streams = false;
    size_t count = 0;
    const mstat_item* items = mstat_get_item(rec->hstat_dir.get(), &count);
    for (size_t i = 0; i < count; ++i) {
      const mstat_item& item = items[i];
      if ((item.type & OS_TYPE_MASK) != OS_TYPE_DIR) {
        streams = true;  // a stream of a subdirectory: listed, not visited
        continue;
      }
      const std::string key = cdir_name_key(item.name);
      const char* name = key.c_str();  // first part of the composite name
      const std::string ipath = os_path_join(rec->idir, name);
      if (ipath.size() >= CDIR_PATH_MAX) {
        LOG2(LOG2_ERR, "cdir", "idir=[%s] name=[%s] too long\n", rec->idir.c_str(),
             item.name.c_str());
        cdir_rdir2_count_long(ctx);
        continue;
      }
      rdir_stat child;
      child.self = item;
      std::string opath;
      if (has_dst) {
        child.dest_exists = cdir_mstat_find(rec->o_dir.get(), key) != nullptr ? 1 : 0;
        if (child.dest_exists) {
          opath = os_path_join(rec->odir, name);
          if (opath.size() >= CDIR_PATH_MAX) {
            LOG2(LOG2_ERR, "cdir", "odir=[%s] name=[%s] too long\n", rec->odir.c_str(),
                 item.name.c_str());
            ctx->stat.o_dir_fail_count += 1;
            continue;
          }
        }
      }
      const int ret = rdir_get_idir_list(ctx, ipath.c_str(),
                                         child.dest_exists ? opath.c_str() : nullptr, &child);
      if (ret < 0 || cdir_need_exit(ctx)) return false;
    }
    if (streams) cdir_cmd_post(ctx, CMD_DIR_STREAMS, nullptr, rdir_stat_share(*rec));
  }
  if (cdir_mstat_count(rec->hstat_file) > 0) {
    cdir_cmd_post(ctx, CMD_FILES, nullptr, rdir_stat_share(*rec));
  }
  if (writes) cdir_cmd_post(ctx, CMD_DIR_DONE, rec->odir.c_str(), rdir_stat_share(*rec));
  return !cdir_need_exit(ctx);
}

}  // namespace

int cdir_parse_lines(libcdir_ctx* ctx, bool is_source, const std::string& rel_dir,
                     std::string_view text, mstat* ms) {
  str_2_stat_opt& opt = side_of(ctx, is_source).parse;
  opt.base_dir = rel_dir;
  return str_2_stat(text, &opt, ms);
}

rdir_stat_ptr rdir_stat_alloc_imp(libcdir_ctx* ctx, bool is_source, const char* dir,
                                  const rdir_stat* child) {
  auto rec = std::make_unique<rdir_stat>();
  rec->hstat_file.reset(mstat_new());
  rec->hstat_dir.reset(mstat_new());
  if (!rec->hstat_file || !rec->hstat_dir) {
    LOG2(LOG2_ERR, "cdir", "rdir_stat_alloc failed\n");
    return nullptr;
  }
  const cdir_side& side = side_of(ctx, is_source);
  rec->idir = dir != nullptr ? std::string(dir) : side.root;
  if (!is_source) return rec;

  if (ctx->param != nullptr && ctx->param->o_url) {
    rec->odir = dir != nullptr ? os_path_join(ctx->dst.root, cdir_rel_path(side.root, dir))
                               : ctx->dst.root;
  }
  if (child != nullptr) {
    rec->self = child->self;
    rec->dest_exists = child->dest_exists;
    auto entered = std::make_unique<rdir_stat>();
    entered->idir = rec->idir;
    entered->odir = rec->odir;
    entered->self = child->self;
    entered->dest_exists = child->dest_exists;
    cdir_cmd_post(ctx, CMD_DIR_ENTERED, rec->idir.c_str(), std::move(entered));
  } else {
    rec->dest_exists = 1;
  }
  return rec;
}

rdir_stat_ptr rdir_read_stat(libcdir_ctx* ctx, bool is_source, const char* dir,
                             const rdir_stat* child) {
  rdir_stat_ptr rec = rdir_stat_alloc_imp(ctx, is_source, dir, child);
  if (!rec) return nullptr;
  cdir_side& side = side_of(ctx, is_source);
  if (side.rbuf.size() < 2) side.rbuf.resize(ctx->bs > 2 ? static_cast<size_t>(ctx->bs) : 65536);
  char* buf = side.rbuf.data();
  const auto blen = static_cast<uint32_t>(side.rbuf.size());
  const std::string rel = cdir_rel_path(side.root, rec->idir);

  int ends = 0;
  int32_t code = 0;
  while (ends < 2) {
    const int n = vrdir_read_item_list(side.rdir, buf, blen);
    if (n <= 0) {
      LOG2(LOG2_ERR, "cdir", "[%s] vrdir_read_item_list failed\n", rec->idir.c_str());
      return nullptr;
    }
    std::string_view chunk(buf + 1, static_cast<size_t>(n) - 1);
    const size_t cr = chunk.find('\r');
    if (cr != std::string_view::npos) {
      const int32_t c = static_cast<int32_t>(strtol(buf + 1 + cr + 1, nullptr, 10));
      if (c != 0) code = c;
      ++ends;
      chunk = chunk.substr(0, cr);
    }
    mstat* list = buf[0] == 'D' ? rec->hstat_dir.get() : rec->hstat_file.get();
    if (!chunk.empty() && cdir_parse_lines(ctx, is_source, rel, chunk, list) < 0) {
      cdir_verr_check(ctx, VERR_GENERAL_FAILURE);
      LOG2(LOG2_ERR, "cdir", "vrdir_str_2_stat failed\n");
      return nullptr;
    }
    if (cdir_need_exit(ctx)) return nullptr;
  }
  if (code != 0) {
    LOG2(LOG2_ERR, "cdir", "vrdir_read_item_list [%s] veno=%d err: %s", rec->idir.c_str(), code,
         verr2str(code));
    if (is_source) {
      ctx->stat.open_dir_fail_count += 1;
    } else {
      ctx->stat.o_dir_fail_count += 1;
    }
  }
  return rec;
}

int rdir_get_idir_list(libcdir_ctx* ctx, const char* idir, const char* odir,
                       const rdir_stat* child) {
  LOG2(LOG2_VERB, "cdir", "idir=[%s] odir=[%s]", idir ? idir : "", odir ? odir : "");
  const bool src_rec = side_is_recursive(ctx, true);
  if (idir != nullptr && !src_rec && vrdir_vozo_cli_rdir_enum(ctx->src.rdir, idir) < 0) {
    LOG2(LOG2_ERR, "cdir", "vrdir_enum_dir [%s] failed", idir);
    ctx->stat.open_dir_fail_count += 1;
    return 0;
  }
  bool dst_requested = false;
  if (odir != nullptr && ctx->dst.rdir != nullptr && !side_is_recursive(ctx, false)) {
    if (vrdir_vozo_cli_rdir_enum(ctx->dst.rdir, odir) < 0) {
      LOG2(LOG2_ERR, "cdir", "vrdir_enum_odir [%s] failed", odir);
    } else {
      dst_requested = true;
    }
  }
  bool skip = false;
  rdir_stat_ptr rec = read_side(ctx, true, idir, child, &skip);
  if (skip) {
    // The destination listing asked for above would otherwise be taken as
    // the listing of the next destination directory.
    if (dst_requested) rdir_read_stat(ctx, false, odir, nullptr);
    return 0;
  }
  if (!rec) return -1;
  if (idir != nullptr) ctx->stat.enum_dir_count += 1;
  if (queue_push_wait(ctx->dir_queue, rec.get(), -1) != 0) {
    LOG2(LOG2_ERR, "cdir", "queue_push_wait failed\n");
    return -1;
  }
  rec.release();  // the work queue's now
  return 0;
}

int cdir_work_thread(libcdir_ctx* ctx) {
  LOG2(LOG2_DBG, "cdir", "==>\n");
  const int ret = rdir_get_idir_list(ctx, nullptr, nullptr, nullptr);
  if (ret < 0) {
    LOG2(LOG2_ERR, "cdir", "ret=%d\n", ret);
    return ret;
  }
  for (;;) {
    rdir_stat_ptr rec(static_cast<rdir_stat*>(queue_pop_wait(ctx->dir_queue, 0)));
    if (!rec) break;
    if (!visit_dir(ctx, std::move(rec))) break;
  }
  LOG2(LOG2_DBG, "cdir", "<==\n");
  return 0;
}

void* cdir_work_thread_proc(void* arg) {
  return reinterpret_cast<void*>(
      static_cast<intptr_t>(cdir_work_thread(static_cast<libcdir_ctx*>(arg))));
}
