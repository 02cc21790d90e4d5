// Block-level repair of a changed file in the sync modes: instead of copying
// a file whose destination namesake already holds data, both files are
// hashed over their common part in blocks of `sync_bs` ("pxxh3", the two
// sides in parallel on the engine's pool "cdir_thread_pool"), big blocks of
// `sync_big_bs` are compared by one digest each, per-block digest lists are
// compared only inside big blocks that differ, and only the differing
// ranges are read from the source and written into the destination. What
// lies beyond the common part is copied (source longer) or cut off
// (destination longer).
//
// Ownership: cdir_bsync_init returns a context created with new; the engine
// owns it for the run (created in sync mode while opening, kept next to the
// pool) and frees it with cdir_bsync_exit. It holds the buffers that live
// for the whole run: the two sides' digests and per-block lists.
//
// Threads: cdir_sync_file runs on the command-queue thread (or the
// single-file thread) and uses the context and ctx->cbuf exclusively; its
// two hash tasks run on ctx->pool and have ended whenever it returns.
#pragma once
#include <cstdint>
#include <string>

struct libcdir_ctx;
struct cdir_bsync;

// The block-sync context of a run. `ctx` must already hold `bs`, `sync_bs`
// (> 0, `bs` a multiple of it) and `sync_big_bs`. Never null.
cdir_bsync* cdir_bsync_init(libcdir_ctx* ctx);
// Frees the context (null is ignored). No cdir_sync_file may be running.
void cdir_bsync_exit(cdir_bsync* bs);

// Repairs the destination file from the source file, block by block.
//
// Requires: the source open for reading on ctx->src.bfile and the
// destination's old data open for writing on ctx->dst.bfile: a temporary
// that starts as its copy (vbfile_open_write_tmp(..., clone = true)), or
// the file itself without truncation (vbfile_open_write(..., keep = true));
// ctx->pool running; ctx->cbuf of
// `bs` bytes. `src`/`dst` are the zz paths (entry_ops.h) used for log
// lines and failure counting; `src_size` is the source's size and
// `dst_size` the destination's current size (as the comparison saw them).
//
// Result: 0 when the destination now holds exactly the source's bytes and
// size; -1 (or the failing operation's negative code) otherwise — a hash,
// read or write failure, a hash time-out (`sync_cal_timeout`, recorded as
// -40, which stops the run) or a stop request (cdir_need_exit). After a
// failure the file written may hold a mixture of old and new blocks.
//
// Counters: total_read and total_write grow by the bytes moved (ranges and
// tail), i_fail_count / o_fail_count by one for a failed hash, read or
// write of that side (a stop or a time-out is not counted: it ends the run),
// and total_open by one on success. The caller must not count total_open
// again for this file, nor count a failure this returned.
//
// It neither closes the handles nor applies any metadata: the caller puts
// a temporary in place only when this returned 0 (else removes it), and
// gives a file repaired in place the source's modification time only then.
int cdir_sync_file(libcdir_ctx* ctx, cdir_bsync* bs, const std::string& src, const std::string& dst,
                   int64_t src_size, int64_t dst_size);

// Starts the digest pool "cdir_thread_pool" unless it runs. 0, or -1 when
// it cannot be started. The command-queue thread only.
int cdir_bsync_pool_start(libcdir_ctx* ctx);
// True when a repair can run in this run: the block sizes fit each other
// and the digest pool runs (started on first use in the copy modes, which
// repair only when they resume a partial temporary). Command thread only.
bool cdir_bsync_usable(libcdir_ctx* ctx);
// Compares the first `size` bytes of the two files open for reading on
// ctx->src.bfile and ctx->dst.bfile, big block by big block as the repair
// does, and stops at the first big block that differs: 1 when the bytes
// differ, 0 when they are equal, -1 when either side could not be hashed,
// on a stop or a time-out (nothing counted: the transfer that follows
// reports what fails). Writes nothing; leaves the files open.
int cdir_bsync_compare(libcdir_ctx* ctx, cdir_bsync* bs, int64_t size);
