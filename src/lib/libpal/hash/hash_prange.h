// Parallel hashing of one range of a file for the "p" algorithms. The range
// is cut into runs of whole blocks of about kRunBytes; one task per pool
// worker takes the runs in turn, reads each into a buffer of its own, small
// enough to stay in the processor cache, and digests its blocks there. The
// data thus crosses memory once, and the pool gets one hand-off per worker
// and range rather than one per block.
//
// The result is that of reading the blocks in order: the first run that ends
// short (the end of the file) or fails ends the range there, and only the
// blocks before that point are recorded and added to the sums.
//
// Ownership: the owner (the file hashing context) keeps the pool, the file
// and the sums alive while the object lives; the destructor waits for the
// object's own tasks, even after a time-out. One owner thread calls hash().
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "libpal/err/verr.h"
#include "libpal/hash/hash_psum.h"
#include "libpal/hash/hash_reader.h"

struct thread_pool;

// Fills `e` after a failed read of a caller-supplied read procedure.
using hash_error_fn = void (*)(void* user, errp* e);

struct hash_prange_param {
  hash_read_fn read = nullptr;    // positional read
  void* user = nullptr;           // handed to `read` and `error`
  bool os_read = false;           // `read` is the thread-safe pread of the OS: errno says why it failed
  hash_error_fn error = nullptr;  // otherwise fills the error, when given
  uint32_t block_size = 0;
};

class hash_prange {
 public:
  // Bytes per run: a multiple of the block size near this (at least one
  // block), so that a worker's buffer stays in its cache.
  static constexpr uint32_t kRunBytes = 262144;

  // `psums` receive the blocks' digests; `workers` is the pool's size.
  hash_prange(const hash_prange_param& param, std::vector<hash_psum*> psums, uint32_t workers);
  ~hash_prange();
  hash_prange(const hash_prange&) = delete;
  hash_prange& operator=(const hash_prange&) = delete;

  // Hashes [offset, offset + len) on `pool` and waits for it up to
  // `timeout_ms` (-1: no limit). 0, or -1 with `err` set: -110 when a block
  // starts at the end of the file, the read error, -40 after the time-out,
  // -1 when no task could be dealt.
  int hash(thread_pool* pool, int64_t offset, uint32_t len, int64_t timeout_ms, errp* err);

 private:
  struct worker;
  static void task(void* arg);
  void work(worker* w);
  // Reads up to `len` bytes at `off` into `dst` until the end of the file;
  // the bytes read, or -1 with `e` set.
  int64_t read_run(uint8_t* dst, int64_t len, int64_t off, errp* e);

  const hash_prange_param param_;
  const std::vector<hash_psum*> psums_;
  const uint32_t run_blocks_;  // blocks per run
  std::vector<std::unique_ptr<worker>> workers_;
  std::mutex read_mu_;  // serialises reads through a caller-supplied procedure

  // The current range; set by the owner before dealing.
  int64_t offset_ = 0;
  uint32_t len_ = 0;
  uint32_t runs_ = 0;
  std::atomic<uint32_t> next_run_{0};   // next run to take
  std::atomic<uint32_t> stop_run_{0};   // first run known to end the range
  std::atomic<bool> cancel_{false};     // the destructor asks tasks to stop
  std::atomic<int32_t> active_{0};      // own tasks dealt and not finished
};
