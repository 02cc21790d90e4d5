// The recursive-mode collector threads and their maps.
#include "libcdir/cdir_walk_rdir2.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_stale.h"
#include "libcdir/cdir_walk.h"
#include "libcdir/cdir_walk_read.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/endpoint_rdir.h"
#include "liblog/log2.h"
#include "libpal/comm/thread.h"
#include "libpal/err/verr.h"
#include "librdir/rdir_stream.h"

struct cdir_rdir2 {
  libcdir_ctx* ctx = nullptr;
  bool is_source = true;
  os_thread* thread = nullptr;
  std::atomic<bool> stop{false};  // asked to end by cdir_rdir2_stop
  std::atomic<bool> done{false};  // the thread has ended: no more listings come
  int64_t walk_long = 0;          // directories the walk skipped for a long path (work thread)
  // Listings the stream may still send (collector thread): the root's, and
  // one for each subdirectory an earlier listing named. The server lists a
  // directory before its subdirectories, so a listing beyond these is one
  // the walk would never ask for, and is not kept.
  uint64_t announced = 1;

  std::mutex mu;  // guards map
  std::condition_variable cv;  // signalled on every insertion and at the end
  std::unordered_map<std::string, rdir_stream_dir> map;
};

namespace {

// Raises `count` to `v` when it is lower.
void raise_to(std::atomic<int64_t>& count, int64_t v) {
  int64_t cur = count.load();
  while (v > cur && !count.compare_exchange_weak(cur, v)) {
  }
}

void collector_store(cdir_rdir2* c, rdir_stream_dir dir) {
  {
    std::lock_guard<std::mutex> lock(c->mu);
    std::string key = dir.path;
    c->map[std::move(key)] = std::move(dir);
  }
  c->cv.notify_all();
}

// One record of the stream. A directory's D lines, those the parser
// dropped included, announce the listings that will follow: the server
// lists them all.
void collector_record(cdir_rdir2* c, rdir_stream_record&& rec) {
  libcdir_ctx* ctx = c->ctx;
  str_2_stat_opt* opt = &(c->is_source ? ctx->src : ctx->dst).parse;
  cdir_remove_stale(ctx, c->is_source, opt);
  switch (rec.kind) {
    case RDIR_STREAM_DIR:
      if (c->announced == 0) {
        LOG2(LOG2_ERR, "cdir", "listing of [%s] not named by any earlier listing: dropped", rec.dir.path.c_str());
        ++opt->bad_names;
        break;
      }
      c->announced = c->announced - 1 + rec.dir_lines;
      collector_store(c, std::move(rec.dir));
      break;
    case RDIR_STREAM_SKIPPED:
      raise_to(ctx->stat.i_drop_name_too_long_count, rec.skipped);
      break;
    case RDIR_STREAM_BAD:
      cdir_verr_check(ctx, VERR_GENERAL_FAILURE);
      break;
  }
}

void* collector_thread(void* arg) {
  auto* c = static_cast<cdir_rdir2*>(arg);
  libcdir_ctx* ctx = c->ctx;
  cdir_side& side = c->is_source ? ctx->src : ctx->dst;
  LOG2(LOG2_DBG, "cdir", "==>");
  if (side.rbuf.size() < 2) side.rbuf.resize(ctx->bs > 2 ? static_cast<size_t>(ctx->bs) : 65536);
  rdir_stream_reader reader(&side.parse);
  while (!c->stop.load() && !cdir_need_exit(ctx)) {
    const int n =
        vrdir_read_item_list(side.rdir.get(), side.rbuf.data(), static_cast<uint32_t>(side.rbuf.size()));
    if (n <= 0) {  // the reader waits for data itself and fails after its time-out
      LOG2(LOG2_ERR, "cdir", "vrdir_read_item_list failed\n");
      break;
    }
    const bool end = reader.feed(std::string_view(side.rbuf.data(), static_cast<size_t>(n)),
                                 [c](rdir_stream_record&& rec) { collector_record(c, std::move(rec)); });
    if (end) break;
  }
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->done.store(true);
  }
  c->cv.notify_all();
  LOG2(LOG2_DBG, "cdir", "<==");
  return nullptr;
}

}  // namespace

cdir_rdir2* cdir_rdir2_start(libcdir_ctx* ctx, bool is_source) {
  auto c = std::make_unique<cdir_rdir2>();
  c->ctx = ctx;
  c->is_source = is_source;
  const char* name = is_source ? "i_rdir2_work" : "o_rdir2_work";
  c->thread = os_thread_init2(name, collector_thread, c.get(), 0, 0);
  if (c->thread == nullptr) {
    LOG2(LOG2_ERR, "cdir", "os_thread_init %s failed", name);
    return nullptr;
  }
  return c.release();
}

void cdir_rdir2_stop(cdir_rdir2* c) {
  if (c == nullptr) return;
  c->stop.store(true);
  const int ret = os_thread_wait_kill_exit(c->thread, 1000, nullptr);
  if (ret == -3) {
    // The thread still runs and uses the collector: leave it to the thread.
    LOG2(LOG2_ERR, "cdir", "rdir2 collector did not stop\n");
    return;
  }
  delete c;
}

void cdir_rdir2_count_long(libcdir_ctx* ctx) {
  cdir_rdir2* c = ctx->src.rdir2.get();
  if (c == nullptr) {
    ctx->stat.i_drop_name_too_long_count += 1;
    return;
  }
  raise_to(ctx->stat.i_drop_name_too_long_count, ++c->walk_long);
}

rdir_stat_ptr rdir2_get_dir_stat(libcdir_ctx* ctx, bool is_source, const char* dir,
                                 const rdir_stat* child, bool* skip) {
  *skip = false;
  cdir_side& side = is_source ? ctx->src : ctx->dst;
  cdir_rdir2* c = side.rdir2.get();
  const std::string path = dir != nullptr ? std::string(dir) : side.root;
  const std::string key = cdir_rel_path(side.root, path);
  if (c == nullptr) return nullptr;

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx->max_read_timeout);
  rdir_stream_dir found;
  bool have = false;
  {
    std::unique_lock<std::mutex> lock(c->mu);
    for (;;) {
      auto it = c->map.find(key);
      if (it != c->map.end()) {
        found = std::move(it->second);
        c->map.erase(it);
        have = true;
        break;
      }
      // No more listings will come once the collector has ended.
      if (c->done.load() || std::chrono::steady_clock::now() >= deadline) break;
      lock.unlock();
      if (cdir_need_exit(ctx)) return nullptr;
      lock.lock();
      c->cv.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  if (!have) {
    LOG2(LOG2_DBG, "cdir", "dir=[%s] [%s] get failed timeout=%ds", path.c_str(), key.c_str(),
         static_cast<int>(ctx->max_read_timeout / 1000));
    return nullptr;
  }
  if (is_source && found.err != 0) {
    LOG2(LOG2_ERR, "cdir", "vrdir_open_dir [%s] err: %s", path.c_str(), verr2str(found.err));
    ctx->stat.open_dir_fail_count += 1;
    cdir_note_failure(ctx, path, verr2str(found.err));
    *skip = true;
    return nullptr;
  }
  rdir_stat_ptr rec = rdir_stat_alloc_imp(ctx, is_source, dir, child);
  if (!rec) return nullptr;
  rec->hstat_file = std::move(found.files);
  rec->hstat_dir = std::move(found.dirs);
  return rec;
}
