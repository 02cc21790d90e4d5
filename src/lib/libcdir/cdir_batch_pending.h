// The batches whose results are still outstanding. A directory's write
// batch is sent, and its results are collected only after the next
// directories' batches have gone out, so that the client reads and encodes
// the next files while the destination writes the previous ones and the
// destination always has the next batch at hand. A pull does the same with
// its read batches: the source reads the next directories' files while the
// client writes the previous ones.
//
// What keeps this exact:
// - At most kBatchesOutstanding batches are outstanding, collected oldest
//   first. A batch handle answers commands in posting order, so whoever
//   collects results on that handle collects the outstanding batches'
//   first (cdir_batch_collect does this itself); their results are thus
//   never taken for another command's.
// - Work that must follow a batch on the destination (the directory's
//   times) waits behind the newest (cdir_batch_after) and runs, in order,
//   right after its results are in.
// - Every other command (but the creation of subdirectories, itself a
//   command on the destination's batch handle), the big files and hard
//   links of a directory and the end of the run collect the outstanding
//   batches first (cdir_batch_drain), so their changes land in the order
//   of the commands.
// - Results a reconnect lost (the handle's client context was replaced
//   after the batch was posted) are asked for again: the batch's lines
//   without a result so far, and every batch outstanding behind it on the
//   same handle, are posted again on the new connection in their order
//   (cdir_batch_repost), so results still come back in posting order. Only
//   a batch that cannot be posted again counts its files as failed.
//
// Threads: the command-queue thread (the end of the run drains it once
// that thread is idle).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct libcdir_ctx;
struct vmfile;

struct cdir_batch_pending {
  vmfile* h = nullptr;       // the handle the batch went out on
  uint64_t generation = 0;   // its client context then (remote)
  std::string label;         // operation name of the collection
  uint32_t max_read = 0;     // bytes read at a time (0: the block size)
  // Takes result chunks; true when every result is in.
  std::function<bool(const char* data, size_t len)> take;
  // The results will never come (lost with a connection).
  std::function<void()> lost;
  // Work waiting behind the batch, in order.
  std::vector<std::function<void()>> after;
  // What posting it again takes: its command, directory and text (the
  // lines that went out, each ended by "\n", one result each), the lines
  // whose results are in, and a reset of a result received in part.
  int cmd = 0;
  std::string dir;
  std::string text;
  std::function<size_t()> results_in;  // null: cannot be posted again
  std::function<void()> restart;
};

// The outstanding batches of a run, oldest first.
using cdir_batch_queue = std::deque<std::unique_ptr<cdir_batch_pending>>;
// How many may be outstanding: the one the destination works on and the
// one waiting behind it.
constexpr size_t kBatchesOutstanding = 2;

// A pending record for a batch just sent on `h`.
std::unique_ptr<cdir_batch_pending> cdir_batch_pending_new(vmfile* h, std::string label);

// Keeps `p` outstanding, after collecting the oldest outstanding batches
// beyond kBatchesOutstanding - 1. 0, or the failure of a collection.
int cdir_batch_defer(libcdir_ctx* ctx, std::unique_ptr<cdir_batch_pending> p);

// Collects every outstanding batch's results, oldest first, each followed
// by the work that waited behind it unless the run is stopping. 0, or the
// first failure of a collection.
int cdir_batch_drain(libcdir_ctx* ctx);

// True when a batch on `h` is outstanding.
bool cdir_batch_pending_on(const libcdir_ctx* ctx, const vmfile* h);

// Posts again, in posting order, `first` (when given) and every batch
// outstanding on `h`, each from its first line without a result, after
// the connection of `h` was made anew. 0, or -1 when a post failed (the
// batches not posted again then count as lost at their collection).
int cdir_batch_repost(libcdir_ctx* ctx, vmfile* h, cdir_batch_pending* first);

// Collects the results of `p`, whose batch is the next on its handle: what
// a connection made anew lost is posted again and waited for, as long as
// the reconnect rule gives a connection. 0, or the failure.
int cdir_batch_collect_pending(libcdir_ctx* ctx, cdir_batch_pending* p);

// Runs `fn` once the newest outstanding batch is collected; at once when
// none is.
void cdir_batch_after(libcdir_ctx* ctx, std::function<void()> fn);
