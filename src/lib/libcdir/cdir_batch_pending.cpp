// The outstanding upload batch: deferring, collecting, and the work that
// waits behind it.
#include "libcdir/cdir_batch_pending.h"

#include <string_view>

#include "libcdir/cdir_batch.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint_mfile.h"
#include "liblog/log2.h"

std::unique_ptr<cdir_batch_pending> cdir_batch_pending_new(vmfile* h, std::string label, size_t bytes) {
  auto p = std::make_unique<cdir_batch_pending>();
  p->h = h;
  p->bytes = bytes;
  p->generation = vmfile_generation(h);
  p->label = std::move(label);
  return p;
}

namespace {

// How often one collection posts its batch again before it gives up: each
// time took a connection made anew.
constexpr int kRepostsMax = 16;

// The text of `p` from its first line without a result.
std::string_view rest_of(const cdir_batch_pending& p) {
  size_t pos = 0;
  for (size_t n = p.results_in(); n > 0 && pos < p.text.size(); --n) {
    const size_t nl = p.text.find('\n', pos);
    pos = nl == std::string::npos ? p.text.size() : nl + 1;
  }
  return std::string_view(p.text).substr(pos);
}

// Posts `p` again from its first line without a result. 0, 1 when the
// connection was made anew meanwhile, -1 when the post failed.
int repost_one(libcdir_ctx* ctx, cdir_batch_pending* p) {
  p->restart();
  const std::string_view rest = rest_of(*p);
  const uint64_t g = vmfile_generation(p->h);
  size_t sent = 0;
  const int ret = rest.empty() ? 0 : cdir_batch_post(ctx, p->h, p->cmd, p->dir, std::string(rest), &sent);
  if (vmfile_generation(p->h) != g) return 1;
  if (ret != 0) return -1;
  LOG2(LOG2_INFO, "cdir", "%s: posted again after a reconnect", p->label.c_str());
  p->generation = g;
  return 0;
}

// Collects the oldest outstanding batch and runs what waited behind it.
int collect_oldest(libcdir_ctx* ctx) {
  std::unique_ptr<cdir_batch_pending> p = std::move(ctx->batch_pending.front());
  ctx->batch_pending.pop_front();
  const int ret = cdir_batch_collect_pending(ctx, p.get());
  for (const auto& fn : p->after) {
    if (cdir_need_exit(ctx)) break;
    fn();
  }
  return ret;
}

size_t outstanding_bytes(const libcdir_ctx* ctx) {
  size_t sum = 0;
  for (const auto& q : ctx->batch_pending) sum += q->bytes;
  return sum;
}

}  // namespace

int cdir_batch_defer(libcdir_ctx* ctx, std::unique_ptr<cdir_batch_pending> p) {
  // Queued first: `p` is already on the wire behind the older batches, so a
  // reconnect met while they are collected must post it again behind them,
  // and before anything posted later.
  ctx->batch_pending.push_back(std::move(p));
  int ret = 0;
  while (ctx->batch_pending.size() > 1 &&
         (ctx->batch_pending.size() > kBatchesOutstanding || outstanding_bytes(ctx) > kBatchBytesOutstanding)) {
    const int r = collect_oldest(ctx);
    if (ret == 0) ret = r;
  }
  return ret;
}

int cdir_batch_drain(libcdir_ctx* ctx) {
  int ret = 0;
  while (!ctx->batch_pending.empty()) {
    const int r = collect_oldest(ctx);
    if (ret == 0) ret = r;
  }
  return ret;
}

int cdir_batch_repost(libcdir_ctx* ctx, vmfile* h, cdir_batch_pending* first) {
  for (int round = 0; round < kRepostsMax; ++round) {
    // Every batch that went out on an older connection and can go again
    // (one that went out only in part cannot: it counts as lost at its
    // collection), in posting order.
    std::vector<cdir_batch_pending*> order;
    if (first != nullptr) order.push_back(first);
    for (const auto& q : ctx->batch_pending)
      if (q->h == h) order.push_back(q.get());
    int ret = 0;
    for (cdir_batch_pending* q : order) {
      if (cdir_need_exit(ctx)) return -1;
      if (!q->results_in || q->generation == vmfile_generation(h) || vmfile_given_up(h, q->generation)) continue;
      if ((ret = repost_one(ctx, q)) != 0) break;
    }
    if (ret <= 0) return ret;
    // Made anew once more: everything again, from the first.
  }
  return -1;
}

int cdir_batch_collect_pending(libcdir_ctx* ctx, cdir_batch_pending* p) {
  for (int round = 0;; ++round) {
    if (vmfile_generation(p->h) != p->generation &&
        (!p->results_in || round >= kRepostsMax || vmfile_given_up(p->h, p->generation) ||
         cdir_batch_repost(ctx, p->h, p) != 0)) {
      LOG2(LOG2_ERR, "cdir", "%s results lost with the connection\n", p->label.c_str());
      if (p->lost) p->lost();
      return -1;
    }
    const uint64_t g = vmfile_generation(p->h);
    const uint32_t max_read = p->max_read != 0 ? p->max_read : static_cast<uint32_t>(ctx->bs);
    const int ret = cdir_batch_collect_own(ctx, p->h, p->label, max_read, p->take);
    if (ret == 0) return 0;
    if (cdir_need_exit(ctx)) return ret;  // a run that stops leaves the files uncounted
    if (vmfile_generation(p->h) == g || vmfile_given_up(p->h, g)) {
      // Results that did not come while the run goes on (a refused post, a
      // connection given up) never will: the files still waiting for
      // theirs fail.
      if (p->lost) p->lost();
      return ret;
    }
  }
}

bool cdir_batch_pending_on(const libcdir_ctx* ctx, const vmfile* h) {
  for (const auto& p : ctx->batch_pending)
    if (p->h == h) return true;
  return false;
}

void cdir_batch_after(libcdir_ctx* ctx, std::function<void()> fn) {
  if (!ctx->batch_pending.empty()) {
    ctx->batch_pending.back()->after.push_back(std::move(fn));
  } else {
    fn();
  }
}
