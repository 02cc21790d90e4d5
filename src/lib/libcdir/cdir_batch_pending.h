// The batch whose results are still outstanding. A directory's write
// batch is sent, and its results are collected only after the next
// directory's batch has gone out, so that the client reads and encodes the
// next files while the destination writes the previous ones. A pull does
// the same with its read batches: the source reads the next directory's
// files while the client writes the previous ones.
//
// What keeps this exact:
// - At most one batch is outstanding. The batch handle answers commands in
//   posting order, so whoever collects results on that handle collects the
//   outstanding batch's first (cdir_batch_collect does this itself); its
//   results are thus never taken for another command's.
// - Work that must follow the batch on the destination (the directory's
//   times) waits behind it (cdir_batch_after) and runs, in order, right
//   after its results are in.
// - Every other command, the big files and hard links of a directory and
//   the end of the run collect the outstanding batch first
//   (cdir_batch_drain), so their changes land in the order of the commands.
// - Results a reconnect lost (the handle's client context was replaced
//   after the batch was posted) are not waited for: the batch's files count
//   as failed, and the next sync repairs them.
//
// Threads: the command-queue thread (the end of the run drains it once
// that thread is idle).
#pragma once
#include <cstdint>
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
  // Takes result chunks; true when every result is in.
  std::function<bool(const char* data, size_t len)> take;
  // The results will never come (lost with a connection).
  std::function<void()> lost;
  // Work waiting behind the batch, in order.
  std::vector<std::function<void()>> after;
};

// A pending record for a batch just sent on `h`.
std::unique_ptr<cdir_batch_pending> cdir_batch_pending_new(vmfile* h, std::string label);

// Keeps `p` outstanding, after collecting the batch outstanding before it.
// 0, or the failure of that collection.
int cdir_batch_defer(libcdir_ctx* ctx, std::unique_ptr<cdir_batch_pending> p);

// Collects the outstanding batch's results (nothing when none is), then
// runs the work that waited behind it unless the run is stopping. 0, or
// the failure of the collection.
int cdir_batch_drain(libcdir_ctx* ctx);

// True when a batch on `h` is outstanding.
bool cdir_batch_pending_on(const libcdir_ctx* ctx, const vmfile* h);

// Runs `fn` once the outstanding batch is collected; at once when none is.
void cdir_batch_after(libcdir_ctx* ctx, std::function<void()> fn);
