// The file hashing context: set-up of the digest states, the parallel and
// sequential block pipelines, and the state, record and digest outputs.
#include "libpal/hash/file_hash.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "libpal/basic/clock.h"
#include "libpal/comm/pcond.h"
#include "libpal/comm/thread.h"
#include "libpal/err/check.h"
#include "libpal/hash/hash_prange.h"
#include "libpal/hash/hash_psum.h"
#include "libpal/hash/hash_reader.h"
#include "libpal/memory/mbuf.h"
#include "libpal/utils/thread_pool.h"
#include "libpal/vfile/os_file.h"
#include "liblog/log2.h"

namespace {

// Hashes ranges of a file, or of a source behind a read callback, with the algorithms picked by
// flags, and keeps the digest states between calls so that a later range or context can go on from
// them. In parallel mode a thread pool works on the blocks. In sequential mode the caller reads
// blocks into a batch that one thread digests in order, or does both itself when there is no
// batch. Caller and thread meet through the counters `committed` and `taken`; when they are equal,
// the batch is free. The output functions take no lock and must not overlap a running range.
constexpr int64_t kDefaultTimeoutMs = 120000;

// Stands in when the caller gives no read callback; `user` must then be an os_file, as the cast is
// not checked.
int64_t default_read(void* user, void* buf, int64_t len, int64_t off) {
  return os_file_pread(static_cast<os_file*>(user), buf, len, off);
}

struct running_state {
  // Address of a row of kHashAlgos. The outputs find a state by comparing addresses, so it must
  // not point to a copy.
  const hash_algo* algo;
  std::unique_ptr<hash_running> state;
};

// The state of `name` in a saved state text: the rest of the line that
// starts with the name and a space.
std::optional<std::string_view> saved_line(const char* text, const char* name) {
  // The result is a view into `text`, which has to outlive it. For "aa 12\nbb 34" and the name
  // "bb", the first line fails, pos moves to 6 and the view is "34".
  if (text == nullptr) return std::nullopt;
  std::string_view all(text);
  const size_t n = std::strlen(name);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(pos, end - pos);
    // The size test makes line[n] readable, and the space keeps a name from matching a longer one
    // that begins with it.
    if (line.size() > n && line.compare(0, n, name) == 0 && line[n] == ' ') return line.substr(n + 1);
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Everything one context owns or borrows. The destructor takes down the users, prange and the
// thread, before the pool, batch and condition they work with.
struct file_hash {
  file_hash_param param;
  std::string saved_state;  // copy of param.state
  // Later calls report their failures here too, so the opener's record must outlive the context.
  errp* err = nullptr;      // the opener's
  hash_reader reader;

  bool ready = false;       // states set up
  uint32_t max_len = 0;     // buffer size: a multiple of the block size
  std::vector<running_state> running;
  std::vector<std::unique_ptr<hash_psum>> psums;

  // Parallel mode.
  thread_pool* pool = nullptr;
  // Tells a pool made by setup_states from one lent through the parameters, which the context must
  // not end.
  bool own_pool = false;
  std::unique_ptr<hash_prange> prange;  // uses the pool and the sums

  // Sequential mode.
  mbuf* batch = nullptr;           // null: hashing inline from `one_block`
  std::vector<uint8_t> one_block;
  os_thread* cal_thread = nullptr;
  pcond* work = nullptr;           // a block was committed, or stop
  // Block counters over the context's life; only the caller moves
  // `committed` and `range_base`, only the hashing thread moves `taken`.
  std::atomic<uint64_t> committed{0};   // blocks written to `batch`
  std::atomic<uint64_t> taken{0};       // blocks digested
  std::atomic<uint64_t> range_base{0};  // `committed` when the range started
  std::atomic<int32_t> stop{0};

  file_hash(const file_hash_param& p, errp* e)
      : param(p), err(e), reader(p.read != nullptr ? p.read : default_read, p.user) {
    // The text is copied and the pointer dropped, so the caller may free its state text once the
    // context is open.
    if (p.state != nullptr) saved_state = p.state;
    param.state = nullptr;
    // Only 0 selects the default. A negative value is kept, and wait_steps then waits without a
    // limit.
    if (param.timeout_ms == 0) param.timeout_ms = kDefaultTimeoutMs;
  }

  ~file_hash() {
    prange.reset();
    if (cal_thread != nullptr) {
      // The flag is set before the signal, so a woken thread sees it at its loop test. The thread
      // uses `work` and `batch`, which is why both are freed after this.
      stop.store(1);
      pcond_signal(work);
      os_thread_wait_kill_exit(cal_thread, 2000, nullptr);
    }
    pcond_free(work);
    mbuf_exit(batch);
    if (own_pool) thread_ctx_exit(pool);
  }

  // Feeds one block to the digest states; `index` is its number in the range.
  void feed(const uint8_t* data, size_t len, size_t index) {
    // Running states take the bytes as one stream, so blocks have to come in file order.
    for (auto& r : running) r.state->update(data, len);
    for (auto& p : psums) p->add(index, data, len);
  }
};

namespace {

// The "hash_cal" thread of the sequential mode: digests committed blocks in
// order until the context stops.
void* hash_cal_thread(void* arg) {
  auto* ctx = static_cast<file_hash*>(arg);
  while (ctx->stop.load() == 0) {
    const uint64_t t = ctx->taken.load();
    if (t >= ctx->committed.load()) {
      // The wait has a limit, so the loop comes back to test `stop` and the counters even when a
      // signal came just before the wait began.
      pcond_wait(ctx->work, 100);
      continue;
    }
    uint32_t size = 0;
    const char* p = mbuf_peek_wait(ctx->batch, 0, &size);
    if (p == nullptr) continue;
    // The counters run on over all ranges, so the base is taken off: with 8 blocks from earlier
    // ranges and t = 10, this is block 2 of the range.
    ctx->feed(reinterpret_cast<const uint8_t*>(p), size, size_t(t - ctx->range_base.load()));
    mbuf_release(ctx->batch);
    // Comes last, after the digest and the release: once `taken` reaches `committed`, the caller
    // treats the batch and the states as free.
    ctx->taken.store(t + 1);
  }
  return nullptr;
}

// Creates the digest states and the block pipeline for ranges of up to
// `max_len` bytes. 0, or a negative code with errp set.
int setup_states(file_hash* ctx, uint32_t max_len) {
  const file_hash_param& p = ctx->param;
  const size_t nblocks = max_len / p.block_size;
  const char* saved = ctx->saved_state.empty() ? nullptr : ctx->saved_state.c_str();
  try {
    for (const hash_algo& a : kHashAlgos) {
      if ((p.flags & a.flag) == 0) continue;
      const auto line = saved_line(saved, a.name);
      if (!a.parallel) {
        running_state r{&a, hash_running_new(a.kind)};
        // A refused line does not fail the set-up; it is logged and the state goes into use as
        // restore left it.
        if (line && !r.state->restore(*line))
          LOG2(LOG2_ERR, "pal", "pl_%s_set_ctx [%.*s] failed\n", a.name, int(line->size()), line->data());
        ctx->running.push_back(std::move(r));
      } else {
        auto s = std::make_unique<hash_psum>(a, nblocks);
        if (line && !s->restore(*line))
          LOG2(LOG2_ERR, "pal", "set_sum [%.*s] failed\n", int(line->size()), line->data());
        ctx->psums.push_back(std::move(s));
      }
    }
    if (p.parallel) {
      ctx->pool = p.pool;
      if (ctx->pool == nullptr) {
        thread_pool_param tp;
        tp.name = "phash_thread_pool";
        tp.stack_size = p.stack_size;
        tp.thread_options = p.thread_options;
        ctx->pool = thread_pool_init(tp);
        if (ctx->pool == nullptr) {
          LOG2(LOG2_ERR, "pal", "thread_pool_init failed\n");
          ERRP_SET(ctx->err, VERR_GENERAL_FAILURE, "thread_pool_init failed");
          return VERR_GENERAL_FAILURE;
        }
        ctx->own_pool = true;
      }
      hash_prange_param rp;
      rp.read = p.read != nullptr ? p.read : default_read;
      rp.user = p.user;
      // Tells the pipeline that `user` is an os_file and not the data of a callback.
      rp.os_read = p.read == nullptr;
      rp.error = p.error;
      rp.block_size = p.block_size;
      std::vector<hash_psum*> sums;
      // Plain pointers: the context keeps ownership of the sums, and prange has to go before them.
      for (auto& s : ctx->psums) sums.push_back(s.get());
      ctx->prange = std::make_unique<hash_prange>(rp, std::move(sums), thread_pool_size(ctx->pool));
    } else {
      ctx->work = pcond_new();
      if (ctx->work == nullptr) {
        ERRP_SET(ctx->err, VERR_NO_MEMORY, nullptr);
        return VERR_NO_MEMORY;
      }
      ctx->batch = mbuf_init(max_len, p.block_size);
      if (ctx->batch == nullptr) {
        LOG2(LOG2_ERR, "pal", "mbuf_init(len=%d) failed\n", int(max_len));
        // A missing batch is no failure: one block of memory is enough to read and hash in turn on
        // the calling thread.
        ctx->one_block.resize(p.block_size);
      } else {
        // Started after `work`, `batch` and the states exist, because the thread uses them at
        // once.
        ctx->cal_thread = os_thread_init2("hash_cal", hash_cal_thread, ctx, p.stack_size, p.thread_options);
        if (ctx->cal_thread == nullptr) {
          ERRP_SET(ctx->err, VERR_GENERAL_FAILURE, "thread hash_cal failed");
          return VERR_GENERAL_FAILURE;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    ERRP_SET(ctx->err, VERR_NO_MEMORY, nullptr);
    return VERR_NO_MEMORY;
  }
  ctx->max_len = max_len;
  // Set at the very end, so the other functions use the states only after a complete set-up.
  ctx->ready = true;
  return 0;
}

// Reads one block; the bytes read, or -1 with errp set (-110 at the end of
// the file).
int64_t read_block(file_hash* ctx, void* dst, int64_t want, int64_t off) {
  const int64_t n = ctx->reader.read(dst, want, off);
  // A short read counts as success; the callers compare the size with what they asked for.
  if (n > 0) return n;
  if (n == 0) {
    ERRP_SET(ctx->err, VERR_EOF, "Reached the end of the file.");
  } else if (ctx->param.read == nullptr) {
    // Has to follow the failed read directly, before another call can change errno.
    ERRP_SET_ERRNO(ctx->err);
  } else if (ctx->param.error != nullptr) {
    ctx->param.error(ctx->param.user, ctx->err);
  } else {
    ERRP_SET(ctx->err, VERR_READ_ERROR, "read offset=%lld failed", static_cast<long long>(off));
  }
  return -1;
}

// Waits in steps of 1 ms until `done` holds; false after the time-out.
template <class Done>
bool wait_steps(file_hash* ctx, Done done) {
  const int64_t start = os_clock_ms();
  // The condition is tested before the clock, so one that already holds costs no sleep and cannot
  // time out.
  while (!done()) {
    if (ctx->param.timeout_ms >= 0 && os_clock_ms() - start >= ctx->param.timeout_ms) return false;
    os_sleep_ms(1);
  }
  return true;
}

int cal_parallel(file_hash* ctx, int64_t offset, uint32_t len) {
  // Tasks still pending, from an earlier range or another user of a lent pool, make the call fail
  // at once instead of waiting.
  if (thread_pool_pending(ctx->pool) != 0) {
    LOG2(LOG2_ERR, "pal", "thread_pool must empty");
    ERRP_SET(ctx->err, VERR_GENERAL_FAILURE, "thread_pool must empty");
    return -1;
  }
  return ctx->prange->hash(ctx->pool, offset, len, ctx->param.timeout_ms, ctx->err);
}

int cal_inline(file_hash* ctx, int64_t offset, uint32_t len) {
  const uint32_t bs = ctx->param.block_size;
  for (uint32_t done = 0, index = 0; done < len; ++index) {
    // The last block may be shorter: len = 10 with blocks of 4 asks for 4, 4 and 2. `done`
    // therefore never passes len.
    const uint32_t want = std::min(bs, len - done);
    const int64_t n = read_block(ctx, ctx->one_block.data(), want, offset + done);
    if (n < 0) return -1;
    ctx->feed(ctx->one_block.data(), size_t(n), index);
    // A short block has already been fed and ends the range with success, while a read of 0 bytes
    // gives -1.
    if (n < want) break;
    done += want;
  }
  return 0;
}

int cal_sequential(file_hash* ctx, int64_t offset, uint32_t len) {
  if (ctx->batch == nullptr) return cal_inline(ctx, offset, len);
  auto idle = [ctx] { return ctx->taken.load() >= ctx->committed.load(); };
  // A range that timed out may still be digesting: the batch is reused
  // only once the thread is done with it.
  if (!idle() && !wait_steps(ctx, idle)) {
    ERRP_SET(ctx->err, VERR_TIMEOUT, nullptr);
    return -1;
  }
  // Moved only while the thread is idle, since it is subtracted from `taken` to number the blocks.
  ctx->range_base.store(ctx->committed.load());
  mbuf_reset(ctx->batch);
  const uint32_t bs = ctx->param.block_size;
  int ret = 0;
  for (uint32_t done = 0; done < len;) {
    char* slot = mbuf_get_slot(ctx->batch);
    if (slot == nullptr) {
      ERRP_SET(ctx->err, VERR_GENERAL_FAILURE, "mbuf_get_slot failed");
      ret = -1;
      break;
    }
    const uint32_t want = std::min(bs, len - done);
    const int64_t n = read_block(ctx, slot, want, offset + done);
    if (n < 0) {
      ret = -1;
      break;
    }
    // The size is recorded before `committed` grows, because the thread takes the block as soon as
    // it sees the new count.
    mbuf_alloc_unref(ctx->batch, uint32_t(n));
    ctx->committed.fetch_add(1);
    pcond_signal(ctx->work);
    if (n < want) break;
    done += want;
  }
  // Runs after a failed read as well, so that blocks already committed are digested before the
  // return. The tests of ret below then keep the first error.
  const bool finished = wait_steps(ctx, [ctx, &idle] { return idle() || ctx->stop.load() != 0; });
  if (ret == 0 && ctx->stop.load() != 0) {
    ERRP_SET(ctx->err, VERR_GENERAL_FAILURE, "hash_cal stopped");
    ret = -1;
  } else if (ret == 0 && !finished) {
    ERRP_SET(ctx->err, VERR_TIMEOUT, nullptr);
    ret = -1;
  }
  return ret;
}

// Writes `text` with its NUL into buf; its length or -1 when it does not fit.
int put_text(const std::string& text, char* buf, size_t len) {
  // An equal size is refused too, because the NUL needs a byte: 10 characters need a buffer of 11.
  if (buf == nullptr || text.size() >= len) return -1;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return int(text.size());
}

}  // namespace

file_hash* file_hash_open(const file_hash_param* param, errp* errp) {
  PL_ASSERT(param!=NULL);
  PL_ASSERT(errp!=NULL);
  if (param->flags > FILE_HASH_ALL) {
    LOG2(LOG2_ERR, "pal", "flag=0x%x\n", param->flags);
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "flag=0x%x", param->flags);
    return nullptr;
  }
  if (param->flags == 0 || param->block_size == 0 || param->block_count < 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "flag=0x%x block_size=%u block_count=%d", param->flags,
             param->block_size, param->block_count);
    return nullptr;
  }
  std::unique_ptr<file_hash> ctx;
  try {
    ctx = std::make_unique<file_hash>(*param, errp);
  } catch (const std::bad_alloc&) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  if (param->block_count > 0) {
    // Widened before multiplying so that the product cannot wrap: 70000 blocks of 65536 bytes make
    // 4587520000, which is above UINT32_MAX and refused.
    const uint64_t max_len = uint64_t(param->block_count) * param->block_size;
    if (max_len > UINT32_MAX) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "block_count=%d too large", param->block_count);
      return nullptr;
    }
    // On failure the unique_ptr destroys the half-built context.
    if (setup_states(ctx.get(), uint32_t(max_len)) != 0) return nullptr;
  }
  return ctx.release();
}

int file_hash_cal(file_hash* ctx, int64_t offset, uint32_t len) {
  PL_CHK_ASSERT(ctx, -1);
  const uint32_t bs = ctx->param.block_size;
  if (!ctx->ready) {
    // Rounds up to whole blocks, in 64 bits to avoid a wrap: len = 10 with blocks of 4 gives 12,
    // which becomes the limit for later ranges.
    const uint64_t rounded = (uint64_t(len) + bs - 1) / bs * bs;
    if (len == 0 || rounded > UINT32_MAX) {
      ERRP_SET(ctx->err, VERR_INVALID_PARAMETER, "len=%u", len);
      return -1;
    }
    if (setup_states(ctx, uint32_t(rounded)) != 0) return -1;
  } else if (len > ctx->max_len) {
    LOG2(LOG2_ERR, "pal", "len=%u > max_len=%u\n", len, ctx->max_len);
    ERRP_SET(ctx->err, VERR_GENERAL_FAILURE, "len=%u > max_len=%u", len, ctx->max_len);
    return -1;
  }
  // Records describe one range only, so unread ones are dropped here, even when len is 0.
  for (auto& p : ctx->psums) p->clear_records();
  if (len == 0) return 0;
  // Asked anew for each range, so a file that changed size between calls is seen.
  if (ctx->param.read == nullptr) ctx->reader.set_file_size(os_file_size(static_cast<os_file*>(ctx->param.user)));
  return ctx->param.parallel ? cal_parallel(ctx, offset, len) : cal_sequential(ctx, offset, len);
}

int file_hash_get_ctx(file_hash* ctx, char* buf, size_t len) {
  PL_CHK_ASSERT(ctx, -1);
  std::string text;
  const char* saved = ctx->saved_state.empty() ? nullptr : ctx->saved_state.c_str();
  for (const hash_algo& a : kHashAlgos) {
    if ((ctx->param.flags & a.flag) == 0) continue;
    // Writes the line format that saved_line reads, so the result can serve as the state of a
    // later context.
    text += a.name;
    text += ' ';
    if (!ctx->ready) {
      // Nothing hashed yet: the state is the one the context starts from.
      if (a.parallel) {
        hash_psum s(a, 0);
        if (auto line = saved_line(saved, a.name)) s.restore(*line);
        text += s.save();
      } else {
        auto r = hash_running_new(a.kind);
        if (auto line = saved_line(saved, a.name)) r->restore(*line);
        text += r->save();
      }
    } else if (a.parallel) {
      for (auto& p : ctx->psums)
        if (&p->algo() == &a) text += p->save();
    } else {
      for (auto& r : ctx->running)
        if (r.algo == &a) text += r.state->save();
    }
    text += '\n';
  }
  if (!text.empty()) text.pop_back();
  return put_text(text, buf, len);
}

int file_hash_get_records(file_hash* ctx, char* buf, size_t len) {
  PL_CHK_ASSERT(ctx, -1);
  std::string text;
  for (auto& p : ctx->psums) {
    text += p->algo().name;
    text += ' ';
    p->put_records(text);
    text += '\n';
  }
  if (!text.empty()) text.pop_back();
  const int n = put_text(text, buf, len);
  // Cleared only after a successful copy, so a call with too small a buffer can be repeated with a
  // larger one.
  if (n >= 0)
    for (auto& p : ctx->psums) p->clear_records();
  return n;
}

int file_hash_get(file_hash* ctx, uint32_t flag, uint8_t* buf, size_t len) {
  PL_CHK_ASSERT(ctx, -1);
  for (const hash_algo& a : kHashAlgos) {
    // One digest per call: with several bits in `flag`, the first match in table order wins.
    if ((flag & a.flag & ctx->param.flags) == 0) continue;
    if (buf == nullptr || len < a.size) return -1;
    if (!ctx->ready) {
      // Nothing hashed yet: the digest of the starting state.
      const char* saved = ctx->saved_state.empty() ? nullptr : ctx->saved_state.c_str();
      if (a.parallel) {
        hash_psum s(a, 0);
        if (auto line = saved_line(saved, a.name)) s.restore(*line);
        s.digest(buf);
      } else {
        auto r = hash_running_new(a.kind);
        if (auto line = saved_line(saved, a.name)) r->restore(*line);
        r->digest(buf);
      }
      return int(a.size);
    }
    if (a.parallel) {
      for (auto& p : ctx->psums)
        if (&p->algo() == &a) p->digest(buf);
    } else {
      for (auto& r : ctx->running)
        if (r.algo == &a) r.state->digest(buf);
    }
    return int(a.size);
  }
  return -1;
}

// Null is allowed, since delete ignores it.
void file_hash_close(file_hash* ctx) { delete ctx; }

std::string file_hash_flags_text(uint32_t flags) {
  std::string text;
  for (const hash_algo& a : kHashAlgos) {
    if ((flags & a.flag) == 0) continue;
    // Joined with '|', while file_hash_flags splits at ',', so this text is for display and not
    // for reading back.
    if (!text.empty()) text += '|';
    text += a.name;
  }
  return text;
}

int32_t file_hash_flags(const char* names) {
  if (names == nullptr) return -1;
  std::string_view all(names);
  uint32_t flags = 0;
  size_t pos = 0;
  // Runs once more at the very end for an empty text or a trailing comma; pos then passes the size
  // and the loop stops.
  while (pos <= all.size()) {
    size_t end = all.find(',', pos);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view name = all.substr(pos, end - pos);
    for (const hash_algo& a : kHashAlgos)
      if (name == a.name) flags |= a.flag;
    pos = end + 1;
  }
  // Unknown names are skipped silently as long as one is known; only a list without a known name
  // gives -1.
  return flags != 0 ? int32_t(flags) : -1;
}
