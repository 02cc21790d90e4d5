// The outstanding upload batch: deferring, collecting, and the work that
// waits behind it.
#include "libcdir/cdir_batch_pending.h"

#include "libcdir/cdir_batch.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint_mfile.h"
#include "liblog/log2.h"

std::unique_ptr<cdir_batch_pending> cdir_batch_pending_new(vmfile* h, std::string label, size_t bytes) {
  auto p = std::make_unique<cdir_batch_pending>();
  p->h = h;
  p->bytes = bytes;
  p->generation = h->remote.generation();
  p->label = std::move(label);
  return p;
}

namespace {

// Collects the oldest outstanding batch and runs what waited behind it.
int collect_oldest(libcdir_ctx* ctx) {
  std::unique_ptr<cdir_batch_pending> p = std::move(ctx->batch_pending.front());
  ctx->batch_pending.pop_front();
  int ret = 0;
  if (p->h->remote.generation() != p->generation) {
    LOG2(LOG2_ERR, "cdir", "%s results lost with the connection\n", p->label.c_str());
    if (p->lost) p->lost();
    ret = -1;
  } else {
    ret = cdir_batch_collect_own(ctx, p->h, p->label, static_cast<uint32_t>(ctx->bs), p->take);
    // Results that did not come while the run goes on (a refused post, a
    // connection given up) never will: the files still waiting for theirs
    // fail. A run that stops (a silent batch) leaves them uncounted.
    if (ret != 0 && p->lost && !cdir_need_exit(ctx)) p->lost();
  }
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
  int ret = 0;
  while (!ctx->batch_pending.empty() && (ctx->batch_pending.size() + 1 > kBatchesOutstanding ||
                                         outstanding_bytes(ctx) + p->bytes > kBatchBytesOutstanding)) {
    const int r = collect_oldest(ctx);
    if (ret == 0) ret = r;
  }
  ctx->batch_pending.push_back(std::move(p));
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
