// File hashing: digests of ranges of a file with any set of the twelve
// algorithms of hash_algo.h, in three forms — a state text from which the
// running digests can be continued, per-block digest lists of the parallel
// ("p") algorithms, and final digests. Block synchronisation compares these
// texts with the ones the remote file service gives for its side.
//
// A context hashes one range at a time, [offset, offset + len), in blocks of
// the block size. In parallel mode the blocks are digested on a thread pool
// (only the "p" algorithms are fed); in sequential mode one thread
// ("hash_cal") feeds every enabled algorithm in file order.
//
// Ownership: file_hash_open gives a context the caller frees with
// file_hash_close. The context keeps the caller's `errp` and `user` (the file)
// and a pool handed in through the parameters; they must outlive it. A pool
// it created itself ("phash_thread_pool") is stopped by file_hash_close.
//
// Threads: one caller thread per context. Text results are written into the
// caller's buffer, NUL-terminated.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "libpal/err/verr.h"
#include "libpal/hash/hash_algo.h"

struct file_hash;
struct thread_pool;

// Positional read: bytes read, 0 at the end of the file, negative on failure.
using file_hash_read_fn = int64_t (*)(void* user, void* buf, int64_t len, int64_t off);
// Fills `e` after a failed read of a non-default read procedure.
using file_hash_error_fn = void (*)(void* user, errp* e);

struct file_hash_param {
  uint32_t flags = 0;                 // FILE_HASH_* bits, at most 0xFFF
  void* user = nullptr;               // handed to `read`; an os_file* for the default
  file_hash_read_fn read = nullptr;   // null: os_file_pread on (os_file*)user
  file_hash_error_fn error = nullptr; // for a non-default `read`
  int64_t timeout_ms = 0;             // wait for the digesting of a range; 0: 120000, -1: none
  uint32_t block_size = 0;            // bytes per block (> 0)
  int32_t block_count = 0;            // blocks per range; 0: sized by the first range
  const char* state = nullptr;        // saved state text to continue from, or null
  bool parallel = false;
  thread_pool* pool = nullptr;        // parallel mode: pool to use, or null for an own one
  size_t stack_size = 0;              // thread options of own threads
  uint32_t thread_options = 0;
};

// A context, or null with `errp` set: -37 for flags above 0xFFF, -2 for no
// flags, a zero block size or a negative block count, -8 without memory. A
// null `param` or `errp` stops the process.
file_hash* file_hash_open(const file_hash_param* param, errp* errp);

// Hashes [offset, offset + len). 0, or -1 with the opener's errp set: -110
// when a block starts at or past the end of the file ("Reached the end of the
// file."), the read error's code, -40 when digesting did not finish within
// the time-out, -1 for a range longer than the first one (rounded up to the
// block size) or a busy pool. A range ending inside the file's last block
// ends with that short block. The context stays usable after a failure.
int file_hash_cal(file_hash* ctx, int64_t offset, uint32_t len);

// The state text: "<name> <state>" lines for every enabled algorithm, in
// table order, joined by "\n". Its length, or -1 when it does not fit into
// `len` bytes with its NUL.
int file_hash_get_ctx(file_hash* ctx, char* buf, size_t len);

// The per-block digest lists of the last range: "<pname> <hex>|<hex>..."
// lines for every enabled parallel algorithm, joined by "\n"; then the
// lists start empty. Its length, or -1 when it does not fit (the lists are
// then kept).
int file_hash_get_records(file_hash* ctx, char* buf, size_t len);

// Writes the final digest of the first algorithm (in table order) named in
// `flag` and enabled. Its size, or -1 when `len` is smaller or no enabled
// algorithm was named.
int file_hash_get(file_hash* ctx, uint32_t flag, uint8_t* buf, size_t len);

// Frees the context (null is ignored).
void file_hash_close(file_hash* ctx);

// "md5|sha256|..." for the set flags, in table order.
std::string file_hash_flags_text(uint32_t flags);
// Flags of a comma-separated list of names (unknown names are ignored); -1
// when none is known.
int32_t file_hash_flags(const char* names);
