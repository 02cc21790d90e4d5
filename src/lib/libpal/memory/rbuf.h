// Ring of fixed-size slots (`rbuf`) carrying records between threads; when
// it is full a write drops the oldest unread record. Each slot holds the
// record's length (little-endian, 2 bytes for a block size below 65536,
// else 4) followed by its data. Log lines use the tag "bsv".
//
// Ownership: rbuf_init gives an rbuf the owner frees with rbuf_exit.
//
// Threads: writers and readers are serialised by the rbuf's mutex; any
// thread may call anything but rbuf_exit. The held byte count can be read
// without the mutex (rbuf_held_bytes).
#pragma once
#include <cstdint>
#include <functional>

struct rbuf;

// Read modes of rbuf_read.
enum : int {
  RBUF_READ_RECORDS = 0,  // each record's length field and data, while a whole slot fits
  RBUF_READ_ONE = 1,      // the data of one record
  RBUF_READ_EACH = 2,     // every held record handed to the procedure (no wait)
  RBUF_READ_DATA = 3,     // record data back to back, while a whole block fits
};

// Mode 2: (data, length, slot number, length width).
using rbuf_proc = std::function<void(const char* data, uint32_t len, uint32_t slot, uint32_t bs_byte)>;

struct rbuf_stat {
  uint64_t written_bytes = 0;
  uint64_t written_records = 0;
  uint64_t dropped_bytes = 0;
  uint64_t dropped_records = 0;
  uint64_t read_bytes = 0;
  uint32_t held_records = 0;
  uint64_t held_bytes = 0;
  uint32_t capacity = 0;   // slots
  uint32_t slot_size = 0;  // block size + length width
  uint32_t bs_byte = 0;    // length width
};

// An rbuf of all_size / (block_size + length width) slots, or null: all_size
// must be at least 3 ("all_size>2"), block_size above 2
// ("block_size>2 && block_size<=UINT16_MAX"), and at least two slots must fit
// ("MaxQueueSize=%d <2 error\n").
rbuf* rbuf_init(uint32_t all_size, uint32_t block_size);
// Frees the ring (null is ignored).
void rbuf_exit(rbuf* h);
// Drops every held record and restarts the slot counts (statistics stay).
void rbuf_clear(rbuf* h);

// Writes one record of `size` bytes (1..block_size, else
// "size>0 && size<=ctx->BlockSize-ctx->bs_byte" and -1), dropping the oldest
// unread record when the ring is full. 0.
int rbuf_write(rbuf* h, const void* block, uint32_t size);
// rbuf_write, but while at most one slot is free first waits (twice at most,
// up to `ms` each) for a read; -1 when that stays so.
int rbuf_write_wait(rbuf* h, const void* block, uint32_t size, int64_t ms);

// Takes records in order (see the modes). Except in mode 2 it first waits
// (twice at most, up to `ms` each) while nothing is held. Mode 0 needs
// `len` of at least one slot ("len>=ctx->BlockSize"), modes 1 and 3 at least
// one block ("len+ctx->bs_byte>=ctx->BlockSize"); mode 2 needs `proc`.
// The bytes copied (0 when nothing was held; 0 for mode 2), -1 on a bad
// argument.
int rbuf_read(rbuf* h, void* buf, uint32_t len, int mode, int64_t ms, const rbuf_proc& proc = {});

// Records dropped since the rbuf was created.
uint64_t rbuf_get_drop_count(rbuf* h);
// Fills `out` with the counters. 0, or -1 for a null argument.
int rbuf_stats(rbuf* h, rbuf_stat* out);
// Bytes currently held (read without the mutex).
uint64_t rbuf_held_bytes(rbuf* h);
