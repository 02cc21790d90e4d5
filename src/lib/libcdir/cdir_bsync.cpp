// Block-level repair of a changed file: hashing both sides on the pool, the
// big-block and per-block comparison, the range transfer and the tail.
#include "libcdir/cdir_bsync.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "libcdir/cdir_bsync_range.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint_bfile.h"
#include "libcdir/entry_ops.h"
#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libpal/hash/file_hash.h"
#include "libpal/hash/hash_algo.h"
#include "libpal/utils/cpu_count.h"
#include "libpal/utils/thread_pool.h"

namespace {

// Hex digits of one "pxxh3" block digest.
constexpr size_t kDigestHex = 32;

}  // namespace

// What one side's hash task leaves for the command-queue thread. Written by
// the task, read by the command-queue thread only after the task ended.
struct cdir_bsync_side {
  cdir_bsync* owner = nullptr;
  vbfile* h = nullptr;
  std::vector<char> text;           // per-block list text of one calculation
  std::vector<std::string> blocks;  // per-block digests of the current big block
  std::string digest;               // digest of the current big block
  int32_t err = 0;                  // verr code of the calculation, 0 when it succeeded
  std::string msg;                  // its message
  bool bad_list = false;            // a per-block list could not be parsed
};

struct cdir_bsync {
  libcdir_ctx* ctx = nullptr;
  uint32_t chunk = 0;  // bytes hashed per calculation: a multiple of sync_bs
  int64_t off = 0;     // current big block
  int64_t len = 0;
  cdir_bsync_side src;
  cdir_bsync_side dst;
  cdir_range_list ranges;
  std::atomic<int> running{0};      // hash tasks not yet ended
  std::atomic<bool> cancel{false};  // asks running tasks to end early
};

namespace {

// Hashes the current big block on one side in calculations of `chunk`
// bytes, collects the per-block digests in block order and digests them
// into one text: it differs when any block differs or blocks trade places.
void hash_side(cdir_bsync* bs, cdir_bsync_side* side) {
  side->blocks.clear();
  side->digest.clear();
  side->err = 0;
  side->msg.clear();
  side->bad_list = false;
  // A remote side gets every range's request at once.
  vbfile_hash_ahead(side->h, bs->off, bs->len, bs->chunk);
  for (int64_t pos = 0; pos < bs->len; pos += bs->chunk) {
    if (bs->cancel.load()) {
      side->err = VERR_GENERAL_FAILURE;
      side->msg = "canceled";
      return;
    }
    const auto n = static_cast<uint32_t>(std::min<int64_t>(bs->chunk, bs->len - pos));
    if (vbfile_hash_block(side->h, bs->off + pos, n) != 0) {
      side->err = side->h->err.code != 0 ? side->h->err.code : VERR_GENERAL_FAILURE;
      side->msg = side->h->err.msg;
      return;
    }
    if (vbfile_hash_records(side->h, side->text.data(), side->text.size()) < 0 ||
        cdir_bsync_parse_list(side->text.data(), &side->blocks) < 0) {
      side->bad_list = true;
      return;
    }
  }
  // One digest per block of the range, no more and no fewer: a list that
  // does not cover the range is no list (a broken or hostile peer).
  const int64_t block = std::max<int64_t>(bs->ctx->sync_bs, 1);
  if (static_cast<int64_t>(side->blocks.size()) != (bs->len + block - 1) / block) {
    side->bad_list = true;
    return;
  }
  auto running = hash_running_new(hash_kind::xxh3);
  for (const std::string& b : side->blocks) running->update(b.data(), b.size());
  uint8_t out[16];
  running->digest(out);
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t c : out) {
    side->digest.push_back(kHex[c >> 4]);
    side->digest.push_back(kHex[c & 15]);
  }
}

void hash_task(void* arg) {
  auto* side = static_cast<cdir_bsync_side*>(arg);
  hash_side(side->owner, side);
  side->owner->running.fetch_sub(1);
}

// Waits for the hash tasks of the current big block, in steps of 1 ms, at
// most `sync_cal_timeout` ms. A stop or the time-out asks the tasks to end
// and waits until they did (they use the handles and this context), then
// fails; the time-out records -40, which stops the run.
// Asks the running hash tasks to end after their current calculation and
// waits until they did.
void drain(cdir_bsync* bs) {
  bs->cancel.store(true);
  while (bs->running.load() > 0) os_sleep_ms(1);
}

int sync_diff_bs(libcdir_ctx* ctx, cdir_bsync* bs) {
  const int64_t start = os_clock_ms();
  while (bs->running.load() > 0) {
    if (cdir_need_exit(ctx)) {
      drain(bs);
      return -1;
    }
    if (os_clock_ms() - start >= ctx->sync_cal_timeout) {
      LOG2(LOG2_ERR, "cdir", "thread_pool_wait_idle timeout=%d\n", static_cast<int>(ctx->sync_cal_timeout));
      drain(bs);
      cdir_verr_check(ctx, VERR_TIMEOUT);
      return -1;
    }
    os_sleep_ms(1);
  }
  return 0;
}

// True when a side's connection was made anew during the repair: its
// failures are no failures, the copy starts again (vbfile_lost).
bool lost(const libcdir_ctx* ctx) { return vbfile_lost(ctx->src.bfile.get()) || vbfile_lost(ctx->dst.bfile.get()); }

// The error callback of the range transfer: logs the failed operation,
// counts it on its side and aborts the transfer.
int cdir_err_msg_proc(libcdir_ctx* ctx, const char* op, const std::string& path, bool is_read) {
  if (lost(ctx)) return -1;
  LOG2(LOG2_ERR, "cdir", "%s [%s] error: %s", op, cdir_pathzz_real(ctx, path).c_str(),
       verr2str(ctx->last_verr.load()));
  // A remote side's failure reaches the engine without a path; a stopping
  // run's own line says why it stopped.
  if (!cdir_need_exit(ctx)) cdir_note_failure(ctx, path, verr2str(ctx->last_verr.load()));
  if (is_read)
    cdir_stat_i_fail(ctx, false, path.c_str());
  else
    cdir_stat_o_fail(ctx, false, path.c_str());
  return -1;
}

// Moves the closed range list from the source to the destination at the big
// block's offset, each range with positioned reads and writes of at most
// `bs` bytes through the copy buffer. The bytes written, or -1 after a
// failure (counted) or a stop. A range whose read comes back short is
// written as far as it was read.
int64_t transfer_ranges(libcdir_ctx* ctx, cdir_bsync* bs, const std::string& src, const std::string& dst) {
  const auto piece = static_cast<int64_t>(ctx->cbuf.size());
  int64_t written = 0;
  for (const cdir_range& r : bs->ranges.ranges()) {
    for (int64_t pos = 0; pos < r.len;) {
      const int64_t want = std::min(piece, r.len - pos);
      const int64_t at = bs->off + r.off + pos;
      const int64_t n = vbfile_pread(ctx->src.bfile.get(), ctx->cbuf.data(), want, at);
      if (n < 0) return cdir_err_msg_proc(ctx, "pread", src, true);
      ctx->stat.total_read += n;
      if (n == 0) break;
      const int64_t w = vbfile_pwrite(ctx->dst.bfile.get(), ctx->cbuf.data(), n, at);
      if (w != n) {
        if (w >= 0) cdir_verr_check(ctx, VERR_WRITE_ERROR, dst.c_str());
        return cdir_err_msg_proc(ctx, "pwrite", dst, false);
      }
      ctx->stat.total_write += w;
      written += w;
      cdir_pace(ctx, w);
      pos += n;
      if (n < want) break;
    }
    if (cdir_need_exit(ctx)) return -1;
  }
  return written;
}

// Compares the per-block lists of a differing big block and rewrites the
// differing ranges. Sets `*prefix` to the bytes from the block's start that
// now match the source for sure (the whole block when every compared block
// is equal or was rewritten in full). 0, or -1.
int cdir_sync_bs(libcdir_ctx* ctx, cdir_bsync* bs, const std::string& src, const std::string& dst,
                 int64_t* prefix) {
  *prefix = 0;
  int64_t equal = 0;
  int64_t compared = 0;
  if (cdir_bsync_diff(bs->src.blocks, bs->dst.blocks, bs->len, ctx->sync_bs, &bs->ranges, &equal, &compared) !=
      0) {
    LOG2(LOG2_ERR, "cdir", "return hash_item too more error");
    return -1;
  }
  if (cdir_need_exit(ctx)) return -1;
  bs->ranges.close();
  const int64_t written = transfer_ranges(ctx, bs, src, dst);
  if (written < 0) return -1;
  *prefix = written == bs->ranges.total() ? compared : 0;
  return 0;
}

// Starts the hash state of both open files for the run's block sizes. 0, or
// 1 when the source's failed, 2 when the destination's did.
int hash_init_both(libcdir_ctx* ctx, cdir_bsync* bs) {
  file_hash_param param;
  param.flags = FILE_HASH_PXXH3;
  param.block_size = static_cast<uint32_t>(ctx->sync_bs);
  param.block_count = static_cast<int32_t>(bs->chunk / param.block_size);
  param.parallel = true;
  param.timeout_ms = ctx->sync_cal_timeout;
  if (vbfile_hash_init(ctx->src.bfile.get(), param) != 0) return 1;
  if (vbfile_hash_init(ctx->dst.bfile.get(), param) != 0) return 2;
  bs->src.h = ctx->src.bfile.get();
  bs->dst.h = ctx->dst.bfile.get();
  return 0;
}

// Hashes the big block [offset, offset + len) on both sides at once and
// waits for both. 0 when both tasks ended (their outcome is in bs->src and
// bs->dst), -1 when they could not be queued, on a stop or a time-out.
int hash_big_block(libcdir_ctx* ctx, cdir_bsync* bs, int64_t offset, int64_t len) {
  bs->off = offset;
  bs->len = len;
  bs->cancel.store(false);
  bs->running.store(2);
  bool queued = true;
  for (cdir_bsync_side* side : {&bs->src, &bs->dst}) {
    if (thead_ctx_create(ctx->pool.get(), hash_task, side) == 0) continue;
    bs->running.fetch_sub(1);
    queued = false;
  }
  if (!queued) {
    drain(bs);
    return -1;
  }
  return sync_diff_bs(ctx, bs);
}

bool hash_failed(const cdir_bsync* bs) {
  return bs->src.err != 0 || bs->dst.err != 0 || bs->src.bad_list || bs->dst.bad_list;
}

// Compares and repairs the first `common` bytes of both files, big block by
// big block. `*processed` receives the bytes from the start that now match
// the source. 0, or -1.
int cdir_sync_file_data(libcdir_ctx* ctx, cdir_bsync* bs, const std::string& src, const std::string& dst,
                        int64_t common, int64_t* processed) {
  LOG2(LOG2_DBG, "cdir", "[%s]->[%s] size=%lld", cdir_pathzz_real(ctx, src).c_str(),
       cdir_pathzz_real(ctx, dst).c_str(), static_cast<long long>(common));
  switch (hash_init_both(ctx, bs)) {
    case 1:
      if (!lost(ctx)) cdir_stat_i_fail(ctx, false, src.c_str());
      return -1;
    case 2:
      if (!lost(ctx)) cdir_stat_o_fail(ctx, false, dst.c_str());
      return -1;
    default:
      break;
  }
  *processed = 0;
  for (int64_t offset = 0, remaining = common;;) {
    if (hash_big_block(ctx, bs, offset, std::min(remaining, ctx->sync_big_bs)) != 0) return -1;
    if (lost(ctx)) return -1;
    if (bs->src.err != 0) {
      LOG2(LOG2_ERR, "cdir", "[%s] i_ioerr=%d [%s]", cdir_pathzz_real(ctx, src).c_str(), bs->src.err,
           bs->src.msg.c_str());
      cdir_verr_check(ctx, bs->src.err, src);
      cdir_stat_i_fail(ctx, false, src.c_str());
      return -1;
    }
    if (bs->dst.err != 0) {
      LOG2(LOG2_ERR, "cdir", "[%s] o_ioerr=%d [%s]", cdir_pathzz_real(ctx, dst).c_str(), bs->dst.err,
           bs->dst.msg.c_str());
      cdir_verr_check(ctx, bs->dst.err, dst);
      cdir_stat_o_fail(ctx, false, dst.c_str());
      return -1;
    }
    if (bs->src.bad_list || bs->dst.bad_list) {
      log2_print(nullptr, LOG2_ERR, "cdir", __FILE__, __LINE__, "cdir_sync_bs", "return hash_item error");
      if (bs->src.bad_list)
        cdir_stat_i_fail(ctx, false, src.c_str());
      else
        cdir_stat_o_fail(ctx, false, dst.c_str());
      return -1;
    }
    int64_t prefix = bs->len;
    if (bs->src.digest != bs->dst.digest && cdir_sync_bs(ctx, bs, src, dst, &prefix) != 0) return -1;
    *processed = offset + prefix;
    if (prefix < bs->len || bs->len == remaining) break;
    remaining -= bs->len;
    offset += bs->len;
    if (cdir_need_exit(ctx)) return -1;
  }
  return 0;
}

}  // namespace

cdir_bsync* cdir_bsync_init(libcdir_ctx* ctx) {
  auto* bs = new cdir_bsync;
  bs->ctx = ctx;
  const int64_t block = std::max<int64_t>(ctx->sync_bs, 1);
  int64_t chunk = std::min<int64_t>(std::max<int64_t>(ctx->bs, block), std::max(ctx->sync_big_bs, block));
  chunk = std::max(chunk / block, int64_t{1}) * block;
  bs->chunk = static_cast<uint32_t>(chunk);
  // One calculation lists chunk / sync_bs digests: "pxxh3 " and one
  // "<hex>|" per block.
  const size_t text = static_cast<size_t>(chunk / block) * (kDigestHex + 1) + 64;
  for (cdir_bsync_side* side : {&bs->src, &bs->dst}) {
    side->owner = bs;
    side->text.resize(text);
    side->blocks.reserve(static_cast<size_t>(std::max(ctx->sync_big_bs, block) / block));
  }
  return bs;
}

void cdir_bsync_exit(cdir_bsync* bs) { delete bs; }

int cdir_sync_file(libcdir_ctx* ctx, cdir_bsync* bs, const std::string& src, const std::string& dst,
                   int64_t src_size, int64_t dst_size) {
  PL_CHK_ASSERT(bs != nullptr && ctx->src.bfile != nullptr && ctx->dst.bfile != nullptr, -1);
  PL_CHK_ASSERT(ctx->pool != nullptr && ctx->sync_bs > 0 && !ctx->cbuf.empty(), -1);
  const int64_t common = std::min(src_size, dst_size);
  int64_t processed = 0;
  if (common > 0 && cdir_sync_file_data(ctx, bs, src, dst, common, &processed) != 0) return -1;
  if (processed < src_size &&
      cdir_copy_file_data(ctx, src, dst, processed, src_size - processed, nullptr) != 0)
    return -1;
  if (dst_size > src_size) {
    LOG2(LOG2_DBG, "cdir", "TRUT [%s] size=%lld", cdir_pathzz_real(ctx, dst).c_str(),
         static_cast<long long>(src_size));
    if (vbfile_set_size(ctx->dst.bfile.get(), src_size) != 0) return cdir_err_msg_proc(ctx, "ftruncate", dst, false);
  }
  ctx->stat.total_open += 1;
  return 0;
}

int cdir_bsync_pool_start(libcdir_ctx* ctx) {
  if (ctx->pool != nullptr) return 0;
  thread_pool_param pp;
  pp.name = "cdir_thread_pool";
  pp.workers = os_cpu_count();
  ctx->pool.reset(thread_pool_init(pp));
  return ctx->pool != nullptr ? 0 : -1;
}

bool cdir_bsync_usable(libcdir_ctx* ctx) {
  return ctx->sync_bs > 0 && ctx->bs % ctx->sync_bs == 0 && !ctx->cbuf.empty() && cdir_bsync_pool_start(ctx) == 0;
}

int cdir_bsync_compare(libcdir_ctx* ctx, cdir_bsync* bs, int64_t size) {
  PL_CHK_ASSERT(bs != nullptr && ctx->src.bfile != nullptr && ctx->dst.bfile != nullptr, -1);
  PL_CHK_ASSERT(ctx->sync_bs > 0, -1);
  if (cdir_bsync_pool_start(ctx) != 0) return -1;
  if (size <= 0) return 0;
  if (hash_init_both(ctx, bs) != 0) return -1;
  for (int64_t offset = 0; offset < size; offset += bs->len) {
    if (hash_big_block(ctx, bs, offset, std::min(size - offset, ctx->sync_big_bs)) != 0 || hash_failed(bs)) return -1;
    if (bs->src.digest != bs->dst.digest) return 1;
  }
  return 0;
}
