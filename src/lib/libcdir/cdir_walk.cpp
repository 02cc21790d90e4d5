// The breadth-first walk of the source tree on the work thread "cdir_work":
// reading one directory at a time (or taking it from a recursive side's
// map), queueing the subdirectories, and posting each directory's commands.
#include "libcdir/cdir_walk.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_dir_streams.h"
#include "libcdir/cdir_long_path.h"
#include "libcdir/cdir_read_ahead.h"
#include "libcdir/cdir_stale.h"
#include "libcdir/cdir_walk_rdir2.h"
#include "libcdir/cdir_walk_read.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/endpoint_rdir.h"
#include "liblog/log2.h"
#include "libpal/comm/cmder.h"
#include "libpal/err/verr.h"
#include "libpal/os/path.h"
#include "librdir/rdir_stream.h"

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

// `from`: the reader asked for the listing; null: the side's own.
rdir_stat_ptr read_side(libcdir_ctx* ctx, bool is_source, const char* dir,
                        const rdir_stat* child, bool* skip, vrdir* from = nullptr) {
  *skip = false;
  rdir_stat_ptr rec = side_is_recursive(ctx, is_source)
                          ? rdir2_get_dir_stat(ctx, is_source, dir, child, skip)
                          : rdir_read_stat(ctx, is_source, dir, child,
                                           from != nullptr ? from : side_of(ctx, is_source).rdir.get());
  if (rec && is_source) cdir_drop_long_entries(ctx, rec.get());
  return rec;
}

// The source path of the subdirectory of `rec` whose name key is `key`
// (cdir_name_key), or "" for a path too long to visit. The walk reads its
// subdirectories in this form.
std::string subdir_path(const rdir_stat& rec, const std::string& key) {
  std::string path = os_path_join(rec.idir, key.c_str());  // the first part of the composite name
  return path.size() < CDIR_PATH_MAX ? path : std::string();
}

// Names the subdirectories of `rec` to `ahead` in the order the walk will
// read them (sorted, as visit_dir reads them).
void expect_subdirs(cdir_read_ahead* ahead, const rdir_stat& rec) {
  cdir_mstat_sort(rec.hstat_dir.get());
  size_t count = 0;
  const auto& items = mstat_get_item(rec.hstat_dir.get(), &count);
  for (size_t i = 0; i < count; ++i) {
    if ((items[i].type & OS_TYPE_MASK) != OS_TYPE_DIR) continue;
    std::string path = subdir_path(rec, cdir_name_key(items[i].name));
    if (!path.empty()) ahead->expect(std::move(path));
  }
}

void log_worker(const rdir_stat& rec) {
  log2_print(nullptr, LOG2_VERB, "cdir", __FILE__, __LINE__, "cdir_worker", "[%s] [%d]",
             rec.idir.c_str(), rec.dest_exists);
}

// Posts CMD_DIR_ENTERED for the subdirectory `c` about to be queued.
void post_entered(libcdir_ctx* ctx, const cdir_child_dir& c) {
  auto entered = std::make_unique<rdir_stat>();
  entered->idir = c.ipath;
  entered->odir = destination_of(ctx, c.ipath.c_str());
  entered->self = c.child.self;
  entered->dest_exists = c.child.dest_exists;
  cdir_cmd_post(ctx, CMD_DIR_ENTERED, c.ipath.c_str(), std::move(entered));
}

// Posts the commands of one directory and queues its subdirectories for
// their visits (their listings are read only then). False when the walk
// must end.
bool visit_dir(libcdir_ctx* ctx, rdir_stat_ptr rec, std::deque<cdir_child_dir>* queue) {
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

  // The subdirectories are taken from the lists before any command of this
  // directory is posted: from then on the command thread owns the lists
  // (pairing and directory creation mark their items).
  bool streams = false;
  const size_t queued = queue->size();
  size_t count = 0;
  const auto& items = mstat_get_item(rec->hstat_dir.get(), &count);
  for (size_t i = 0; i < count; ++i) {
    const mstat_item& item = items[i];
    if ((item.type & OS_TYPE_MASK) != OS_TYPE_DIR) {
      streams = true;  // a stream of a subdirectory: listed, not visited
      continue;
    }
    const std::string key = cdir_name_key(item.name);
    const char* name = key.c_str();  // first part of the composite name
    cdir_child_dir c;
    c.ipath = subdir_path(*rec, key);
    if (c.ipath.empty()) {
      cdir_warn_path_too_long(ctx, true, rec->idir, key);
      continue;
    }
    c.child.self = item;
    // A copy leaves a destination non-directory of this name as it is
    // (the pairing counts the conflict): nothing can go below it.
    if (has_dst && ctx->mode == LIBCDIR_MODE_COPY && cdir_mstat_find(rec->o_file.get(), key) != nullptr) continue;
    // Below a new directory every directory is new; else the destination's
    // listing tells (a run that does not compare never asks).
    c.child.dest_new = rec->dest_new;
    if (has_dst) {
      c.child.dest_exists = cdir_mstat_find(rec->o_dir.get(), key) != nullptr ? 1 : 0;
      c.child.dest_new = c.child.dest_exists == 0 ? 1 : 0;
      if (c.child.dest_exists) {
        c.opath = os_path_join(rec->odir, name);
        if (c.opath.size() >= CDIR_PATH_MAX) {
          cdir_warn_path_too_long(ctx, false, rec->odir, key);
          continue;
        }
      }
    }
    queue->push_back(std::move(c));
  }
  // Attributes of destination subdirectories may need deleting.
  if (has_dst && writes && !streams) streams = cdir_has_stream_items(rec->o_dir.get());

  if (has_dst && writes) cdir_cmd_post(ctx, CMD_DIR_PAIR, nullptr, rdir_stat_share(*rec));
  if (count > 0) {
    if (!has_dst && writes) cdir_cmd_post(ctx, CMD_MKDIRS, nullptr, rdir_stat_share(*rec));
    for (size_t i = queued; i < queue->size() && !cdir_need_exit(ctx); ++i) post_entered(ctx, (*queue)[i]);
    if (streams) cdir_cmd_post(ctx, CMD_DIR_STREAMS, nullptr, rdir_stat_share(*rec));
  }
  if (cdir_mstat_count(rec->hstat_file) > 0) {
    cdir_cmd_post(ctx, CMD_FILES, nullptr, rdir_stat_share(*rec));
  }
  // The root's own attributes have no parent listing to come with.
  if (writes && (ctx->i_enum_flag & (RDIR_F_XATTR | RDIR_F_ACL)) != 0 && rec->idir == ctx->src.root) {
    cdir_cmd_post(ctx, CMD_ROOT_STREAMS, nullptr, rdir_stat_share(*rec));
  }
  if (writes) cdir_cmd_post(ctx, CMD_DIR_DONE, rec->odir.c_str(), rdir_stat_share(*rec));
  return !cdir_need_exit(ctx);
}

}  // namespace

std::string destination_of(libcdir_ctx* ctx, const char* dir) {
  if (ctx->param == nullptr || !ctx->param->o_url) return std::string();
  return dir != nullptr ? os_path_join(ctx->dst.root, cdir_rel_path(ctx->src.root, dir)) : ctx->dst.root;
}

int cdir_parse_lines(libcdir_ctx* ctx, bool is_source, const std::string& rel_dir,
                     std::string_view text, mstat* ms) {
  str_2_stat_opt& opt = side_of(ctx, is_source).parse;
  opt.base_dir = rel_dir;
  const int ret = str_2_stat(text, &opt, ms);
  cdir_remove_stale(ctx, is_source, &opt);
  return ret;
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

  rec->odir = destination_of(ctx, dir);
  if (child != nullptr) {
    rec->self = child->self;
    rec->dest_exists = child->dest_exists;
    rec->dest_new = child->dest_new;
  } else {
    rec->dest_exists = 1;
    rec->dest_new = ctx->dst.made;
  }
  return rec;
}

int cdir_read_listing(libcdir_ctx* ctx, bool is_source, vrdir* from, const char* dir, int32_t* code,
                      const std::function<bool(const rdir_chunk&)>& take) {
  cdir_side& side = side_of(ctx, is_source);
  if (side.rbuf.size() < 2) side.rbuf.resize(ctx->bs > 2 ? static_cast<size_t>(ctx->bs) : 65536);
  char* buf = side.rbuf.data();
  const auto blen = static_cast<uint32_t>(side.rbuf.size());
  for (int ends = 0; ends < 2;) {
    const int n = vrdir_read_item_list(from, buf, blen);
    if (n <= 0) {
      LOG2(LOG2_ERR, "cdir", "[%s] vrdir_read_item_list failed\n", dir);
      return -1;
    }
    rdir_chunk chunk;
    if (rdir_stream_parse_chunk(std::string_view(buf, static_cast<size_t>(n)), &chunk) < 0) {
      cdir_verr_check(ctx, VERR_GENERAL_FAILURE);
      LOG2(LOG2_ERR, "cdir", "[%s] vrdir_read_item_list: invalid listing\n", dir);
      return -1;
    }
    if (chunk.ended) {
      if (chunk.code != 0) *code = chunk.code;
      ++ends;
    }
    if (!take(chunk) || cdir_need_exit(ctx)) return -1;
  }
  return 0;
}

rdir_stat_ptr rdir_read_stat(libcdir_ctx* ctx, bool is_source, const char* dir,
                             const rdir_stat* child, vrdir* from) {
  rdir_stat_ptr rec = rdir_stat_alloc_imp(ctx, is_source, dir, child);
  if (!rec) return nullptr;
  const std::string rel = cdir_rel_path(side_of(ctx, is_source).root, rec->idir);
  int32_t code = 0;
  const int ret = cdir_read_listing(ctx, is_source, from, rec->idir.c_str(), &code, [&](const rdir_chunk& chunk) {
    mstat* list = chunk.dirs ? rec->hstat_dir.get() : rec->hstat_file.get();
    if (chunk.lines.empty() || cdir_parse_lines(ctx, is_source, rel, chunk.lines, list) == 0) return true;
    cdir_verr_check(ctx, VERR_GENERAL_FAILURE);
    LOG2(LOG2_ERR, "cdir", "vrdir_str_2_stat failed\n");
    return false;
  });
  if (ret < 0) return nullptr;
  if (code != 0) {
    LOG2(LOG2_ERR, "cdir", "vrdir_read_item_list [%s] veno=%d err: %s", rec->idir.c_str(), code,
         verr2str(code));
    if (is_source) {
      ctx->stat.open_dir_fail_count += 1;
    } else {
      ctx->stat.o_dir_fail_count += 1;
    }
    cdir_note_failure(ctx, rec->idir, verr2str(code));
  }
  return rec;
}

namespace {

// Asks the destination's single-directory reader for the listing of the
// queued directory `c` (none when it has no destination listing to read).
// Asked in the order the directories are visited, the listings come back
// in that order.
void request_dst(libcdir_ctx* ctx, cdir_child_dir* c) {
  if (c->dst_asked || c->opath.empty() || ctx->dst.rdir == nullptr || side_is_recursive(ctx, false)) return;
  c->dst_asked = true;  // a failed request shows as a failed read at the visit
  if (vrdir_vozo_cli_rdir_enum(ctx->dst.rdir.get(), c->opath.c_str()) < 0) {
    LOG2(LOG2_ERR, "cdir", "vrdir_enum_odir [%s] failed", c->opath.c_str());
  }
}

// Reads and drops the destination listing asked for a directory the walk
// then left out. False when it could not be read.
bool drop_dst(libcdir_ctx* ctx, const cdir_child_dir& c) {
  if (!c.dst_asked) return true;
  int32_t code = 0;
  return cdir_read_listing(ctx, false, ctx->dst.rdir.get(), c.opath.c_str(), &code,
                           [](const rdir_chunk&) { return true; }) == 0;
}

// Keeps the destination listings of the first queued directories asked for
// (as many as the read-ahead's window for such a side), so that the
// destination lists them while the walk works.
void request_dst_ahead(libcdir_ctx* ctx, std::deque<cdir_child_dir>* queue) {
  const size_t n = std::min(queue->size(), cdir_read_ahead::window_of(ctx->dst.is_local != 0));
  for (size_t i = 0; i < n; ++i) request_dst(ctx, &(*queue)[i]);
}

// Reads the source listing of the root (null `c`) or of the queued
// directory `c`: asked for already by `ahead`, or taken from the recursive
// map. Its subdirectories are named to `ahead` (null for a recursive
// source). 1 with *out set; 0 when the directory is left out (not
// readable, logged and counted); -1 when the walk must end.
int read_dir(libcdir_ctx* ctx, cdir_read_ahead* ahead, cdir_child_dir* c, rdir_stat_ptr* out) {
  // A place for the listing first: the commands of the directories before
  // may still hold theirs.
  std::shared_ptr<void> place = ctx->lists.take(
      [ctx] { return ctx->hcmder != nullptr && cmder_pending(ctx->hcmder.get()) > 0; },
      [ctx] { return cdir_need_exit(ctx); });
  vrdir* from = nullptr;
  if (ahead != nullptr && c != nullptr) {
    const int ready = ahead->take(c->ipath, &from);
    if (ready < 0) return -1;
    if (ready == 0) return drop_dst(ctx, *c) ? 0 : -1;
  }
  bool skip = false;
  rdir_stat_ptr rec = read_side(ctx, true, c != nullptr ? c->ipath.c_str() : nullptr,
                                c != nullptr ? &c->child : nullptr, &skip, from);
  if (skip) return c != nullptr && drop_dst(ctx, *c) ? 0 : -1;
  if (!rec) return -1;
  rec->held = std::move(place);
  if (c != nullptr) {
    request_dst(ctx, c);  // not asked ahead: asked now
    ctx->stat.enum_dir_count += 1;
  }
  if (ahead != nullptr) expect_subdirs(ahead, *rec);
  *out = std::move(rec);
  return 1;
}

}  // namespace

namespace {

// A walk that ends before the whole tree was read (a listing could not be
// read) without a stop request left directories unhandled: the run must not
// end as a success, so it is counted as a source directory not read.
void count_unfinished_walk(libcdir_ctx* ctx) {
  if (cdir_need_exit(ctx)) return;
  LOG2(LOG2_ERR, "cdir", "walk ended early: directories left unread\n");
  ctx->stat.open_dir_fail_count += 1;
}

}  // namespace

int cdir_work_thread(libcdir_ctx* ctx) {
  LOG2(LOG2_DBG, "cdir", "==>\n");
  // Single-directory reading asks for the source listings ahead of the walk.
  std::unique_ptr<cdir_read_ahead> ahead;
  if (!side_is_recursive(ctx, true)) ahead = std::make_unique<cdir_read_ahead>(ctx);
  // Breadth first: the directories to visit, in order, without their
  // listings; the walk holds the listing of the one it visits only.
  std::deque<cdir_child_dir> queue;
  rdir_stat_ptr rec;
  if (read_dir(ctx, ahead.get(), nullptr, &rec) < 0) {
    LOG2(LOG2_ERR, "cdir", "the root could not be read\n");
    count_unfinished_walk(ctx);
    return -1;
  }
  for (;;) {
    if (rec) {
      if (!visit_dir(ctx, std::move(rec), &queue)) {
        count_unfinished_walk(ctx);
        break;
      }
    }
    if (queue.empty()) break;
    if (ahead) ahead->ask_ahead();
    request_dst_ahead(ctx, &queue);
    cdir_child_dir c = std::move(queue.front());
    queue.pop_front();
    if (read_dir(ctx, ahead.get(), &c, &rec) < 0 || cdir_need_exit(ctx)) {
      count_unfinished_walk(ctx);
      break;
    }
  }
  LOG2(LOG2_DBG, "cdir", "<==\n");
  return 0;
}

void* cdir_work_thread_proc(void* arg) {
  auto* ctx = static_cast<libcdir_ctx*>(arg);
  const int ret = cdir_work_thread(ctx);
  ctx->stat.enum_done.store(1);  // every entry the walk will post is counted
  return reinterpret_cast<void*>(static_cast<intptr_t>(ret));
}
