// Copy of a sparse source file (type bit OS_TYPE_F_SPARSE): only its data
// ranges are read and written, the holes between them are skipped, and the
// destination is given the source's size at the end, so the holes read back
// as zeros and the copy stays byte-identical while taking no more room than
// the source.
//
// The destination is reached through a sink (positional write, set size),
// so the same copy serves a local destination file and, later, the
// destination's file-data handle. The destination must be empty (created
// or truncated) when the copy starts: skipped ranges are never written.
//
// Threads: any thread that owns `buf`; counters are shared atomics.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "libpal/basic/raw_buf.h"

struct libcdir_ctx;
struct mstat_item;

struct cdir_sparse_sink {
  // Writes all `len` bytes at `off`: the bytes written, or -1 with errno set.
  std::function<int64_t(const char* data, int64_t len, int64_t off)> write;
  // Sets the destination's size: 0, or -1 with errno set.
  std::function<int(int64_t size)> set_size;
};

// Copies the data ranges among the first `size` bytes of the local source
// open as `sfd` into `sink`, in pieces of at most `bs` bytes through `buf`,
// with the rate limit; then sizes the destination to `size`, or to the
// source's own size when it has become shorter. `src`/`dst` are zz paths
// for the log lines. Counts total_read and total_write (data bytes only).
// A failure is logged, counted (i_fail or o_fail) and recorded. 0, or -1
// after a failure or a stop.
int cdir_copy_sparse_data(libcdir_ctx* ctx, const mstat_item& st, int sfd, int64_t size, const std::string& src,
                          const std::string& dst, raw_buf& buf, const cdir_sparse_sink& sink);
