// Transfer of one file from the source to the destination: a full copy, or
// in sync mode the block-level repair of a destination that already holds
// data, followed by the source's metadata. Symbolic links, FIFOs, sockets
// and device nodes (with the source's device number) are recreated, not
// read.
//
// A local-to-local full copy moves the data inside the kernel
// (copy_file_range) and falls back to the read/write loop through the copy
// buffer where the kernel cannot; both count total_read and total_write
// exactly. A sparse source copies only its data ranges (cdir_copy_sparse.h).
// Other directions go through the two sides' file-data handles.
//
// A file's new content is written into a temporary in the same directory
// (libpal/os/tmp_file.h; for a block-level repair one that starts as an
// in-kernel copy of the old file), which gets the metadata and the old
// file's user extended attributes and is renamed over the old file only
// when the transfer completed. A failure or a stop removes the temporary
// and leaves the old file as it was. Extended attributes and streams of a
// file are written where they are.
//
// With flag inplace the data goes straight into the file, except into a
// file that shares its inode with other names while the run keeps hard
// links (cdir_keep_links_apart: writing into it would change those names
// too). An entry made from its metadata alone never truncates a local file
// with further names (cdir_unshare_local). Only a transfer
// that completed then gives it the source's modification time; a file left
// half written keeps a time at least 3 seconds away from the source's, so
// that the next size/date comparison repairs it (a process killed at that
// moment cannot, and leaves a half-written file that looks current).
//
// Threads: the command-queue thread or the single-file thread (uses the
// context's copy buffer and file-data handles). cdir_copy_sync_jobs spreads
// local-to-local full copies over the run's copy crew.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct libcdir_ctx;
struct mstat_item;

// One file to transfer: its list item (not owned) and its two zz paths.
struct cdir_copy_job {
  const mstat_item* item = nullptr;
  int64_t dst_size = 0;  // as for cdir_copy_sync_file2
  bool dst_new = false;  // the destination had nothing of this name when it was looked at
  std::string src;
  std::string dst;
};

// Transfers `st` from the zz path `src` to the zz path `dst` (entry_ops.h).
// `dst_size` is the destination namesake's size recorded by the comparison
// (0: none); in sync mode a non-zero value selects the block-level repair.
// 0 when the file was handled (a failed data transfer is counted and still
// gives 0), -1 when a side could not be opened.
int cdir_copy_sync_file2(libcdir_ctx* ctx, const mstat_item& st, int64_t dst_size,
                         const std::string& src, const std::string& dst);

// Transfers every job as cdir_copy_sync_file2 would. Local-to-local full
// copies without a rate limit run side by side on the context's copy crew
// (when it has one); the rest follow in order on the calling thread. Stops
// taking jobs once the run is stopping.
void cdir_copy_sync_jobs(libcdir_ctx* ctx, std::vector<cdir_copy_job>* jobs);

// Writes all `len` bytes of `buf` at offset `off` of `fd`, retrying short
// writes and interruptions. The bytes written, or -1 with errno set.
int64_t cdir_pwrite_all(int fd, const char* buf, int64_t len, int64_t off);

// Block-level repair of a destination that already holds `dst_size` bytes,
// with the two files open on the sides' file-data handles. 0, or the
// failure.
int cdir_copy_block_sync(libcdir_ctx* ctx, const mstat_item& st, int64_t dst_size,
                         const std::string& src, const std::string& dst);
