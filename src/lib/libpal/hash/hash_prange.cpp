// Parallel range hashing: runs of blocks read and digested by the workers.
#include "libpal/hash/hash_prange.h"

#include <algorithm>
#include <cerrno>

#include "libpal/basic/clock.h"
#include "libpal/utils/thread_pool.h"
#include "liblog/log2.h"

// One task of a range, and its buffer. `end_*` describe the run that ended
// the task's work early (the end of the file or a failed read), if any.
struct hash_prange::worker {
  hash_prange* owner = nullptr;
  std::vector<uint8_t> buf;
  bool ended = false;
  uint32_t end_run = 0;     // that run
  uint32_t end_blocks = 0;  // its blocks read before the end
  int end_ret = 0;          // 0: a short last block; -1: `end_err` holds why
  errp end_err;
};

hash_prange::hash_prange(const hash_prange_param& param, std::vector<hash_psum*> psums, uint32_t workers)
    : param_(param),
      psums_(std::move(psums)),
      run_blocks_(std::max<uint32_t>(1, kRunBytes / param.block_size)) {
  for (uint32_t i = 0; i < std::max<uint32_t>(1, workers); ++i) {
    auto w = std::make_unique<worker>();
    w->owner = this;
    workers_.push_back(std::move(w));
  }
}

hash_prange::~hash_prange() {
  // After a time-out tasks may still run on the buffers and the sums.
  cancel_.store(true);
  while (active_.load() != 0) os_sleep_ms(1);
}

int64_t hash_prange::read_run(uint8_t* dst, int64_t len, int64_t off, errp* e) {
  std::unique_lock<std::mutex> lock(read_mu_, std::defer_lock);
  if (!param_.os_read) lock.lock();
  int64_t done = 0;
  while (done < len) {
    const int64_t n = param_.read(param_.user, dst + done, len - done, off + done);
    if (n == 0) break;
    if (n > 0) {
      done += n;
      continue;
    }
    if (param_.os_read) {
      ERRP_SET_ERRNO(e);
    } else if (param_.error != nullptr) {
      param_.error(param_.user, e);
    } else {
      ERRP_SET(e, VERR_READ_ERROR, "read offset=%lld failed", static_cast<long long>(off + done));
    }
    return -1;
  }
  return done;
}

void hash_prange::work(worker* w) {
  const uint32_t bs = param_.block_size;
  const uint64_t run_bytes = uint64_t(run_blocks_) * bs;
  for (;;) {
    const uint32_t run = next_run_.fetch_add(1);
    if (cancel_.load() || run >= runs_ || run >= stop_run_.load()) return;
    const uint64_t pos = uint64_t(run) * run_bytes;
    const int64_t want = int64_t(std::min<uint64_t>(run_bytes, len_ - pos));
    const int64_t n = read_run(w->buf.data(), want, offset_ + int64_t(pos), &w->end_err);
    uint32_t blocks = 0;
    for (int64_t at = 0; n > 0 && at < n; at += bs, ++blocks) {
      const size_t index = size_t(run) * run_blocks_ + blocks;
      for (hash_psum* p : psums_) p->stage(index, w->buf.data() + at, size_t(std::min<int64_t>(bs, n - at)));
    }
    if (n == want) continue;
    // This run ends the range: with a short last block, or, when the file
    // ends on a block boundary, with the block after it that reads nothing.
    w->ended = true;
    w->end_run = run;
    w->end_blocks = blocks;
    w->end_ret = 0;
    if (n < 0) {
      w->end_ret = -1;
    } else if (n % bs == 0) {
      ERRP_SET(&w->end_err, VERR_EOF, "Reached the end of the file.");
      w->end_ret = -1;
    }
    uint32_t stop = stop_run_.load();
    while (run < stop && !stop_run_.compare_exchange_weak(stop, run)) {
    }
    return;
  }
}

void hash_prange::task(void* arg) {
  auto* w = static_cast<worker*>(arg);
  hash_prange* self = w->owner;
  self->work(w);
  self->active_.fetch_sub(1);
}

int hash_prange::hash(thread_pool* pool, int64_t offset, uint32_t len, int64_t timeout_ms, errp* err) {
  const uint32_t bs = param_.block_size;
  const uint64_t blocks = (uint64_t(len) + bs - 1) / bs;
  offset_ = offset;
  len_ = len;
  runs_ = uint32_t((blocks + run_blocks_ - 1) / run_blocks_);
  next_run_.store(0);
  stop_run_.store(runs_);
  for (auto& w : workers_) w->ended = false;
  uint32_t dealt = 0;
  for (auto& w : workers_) {
    if (dealt == runs_) break;
    if (w->buf.empty()) w->buf.resize(size_t(run_blocks_) * bs);
    active_.fetch_add(1);
    if (thead_ctx_create(pool, task, w.get()) != 0) {
      active_.fetch_sub(1);
      break;
    }
    ++dealt;
  }
  if (dealt == 0) {
    ERRP_SET(err, VERR_GENERAL_FAILURE, "Failed to push task to queue");
    return -1;
  }
  if (thread_pool_wait_idle(pool, timeout_ms) != 0) {
    ERRP_SET(err, VERR_TIMEOUT, nullptr);
    return -1;
  }
  // The range ends at the first run that ended a task.
  const worker* end = nullptr;
  for (const auto& w : workers_)
    if (w->ended && (end == nullptr || w->end_run < end->end_run)) end = w.get();
  const size_t count = end != nullptr ? size_t(end->end_run) * run_blocks_ + end->end_blocks : size_t(blocks);
  for (hash_psum* p : psums_) p->commit(count);
  if (end != nullptr && end->end_ret != 0) {
    errp_assign(err, &end->end_err);
    return -1;
  }
  return 0;
}
