// The batches whose results are still outstanding. A directory's write
// batch (and the creation of its subdirectories) is sent, and its results
// are collected only after the next directories' batches have gone out, so
// that the client reads and encodes the next files while the destination
// writes the previous ones and the destination always has the next batch
// at hand. A pull does the same with its read batches: the source reads
// the next directories' files while the client writes the previous ones.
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
// - Every other command (but the creation of subdirectories: remotely
//   itself a batch on the destination's batch handle, outstanding like the
//   uploads; locally independent of the outstanding reads), the big files
//   and hard links of a directory and the end of the run collect the
//   outstanding batches first (cdir_batch_drain), so their changes land in
//   the order of the commands.
// - Remotely nothing waits for a batch's acknowledgement: its command and
//   its results request are in flight together with those of the other
//   outstanding batches, and the collection reads their answers in order
//   (endpoint_mfile.h). A batch whose command or results a lost connection
//   took is one whose results a reconnect lost (below).
// - Results a reconnect lost (the handle's client context was replaced
//   after the batch was posted) are asked for again: the batch's lines
//   without a result so far, and every batch outstanding behind it on the
//   same handle, are posted again on the new connection in their order
//   (cdir_batch_repost), so results still come back in posting order. Only
//   a batch that cannot be posted again counts its files as failed; so do
//   the files of a batch whose collection failed while the run goes on,
//   and those of every batch in flight on a connection given up at a
//   refused post (the answers behind the refusal cannot be matched to
//   their batches, vmfile_given_up).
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
  size_t bytes = 0;          // the batch text sent (a read batch: the data it brings)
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
// How many may be outstanding, and how many bytes of batch text they may
// have sent together: remotely each has its command and its results
// request in flight (within the connection's own bounds, endpoint_mfile.h),
// so that a long link carries the next directories' batches while the
// first results travel back. More text outstanding than a long link
// carries in a round trip only queues up in front of the daemon.
constexpr size_t kBatchesOutstanding = 64;
constexpr size_t kBatchBytesOutstanding = 4u << 20;
// The most a read batch asks for (its files' records; a larger directory
// takes several). With the bound above, what the daemon reads ahead for
// the batches outstanding and the newest (and one file past the bound)
// stays below its results queue (MFILE_QUEUED_MAX): a full queue would
// stop its batch thread while the commands behind wait for room, and the
// results requests that would empty it queue behind those commands.
constexpr size_t kReadBatchBytesMax = 2u << 20;

// A pending record for a batch of `bytes` of text just sent on `h`.
std::unique_ptr<cdir_batch_pending> cdir_batch_pending_new(vmfile* h, std::string label, size_t bytes);

// Keeps `p` outstanding, newest, then collects the oldest outstanding
// batches while more than kBatchesOutstanding are, or while their text
// with that of `p` passes kBatchBytesOutstanding (`p` itself stays). 0, or
// the failure of a collection.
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
