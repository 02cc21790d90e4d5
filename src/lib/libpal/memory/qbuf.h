// Queue of length-prefixed byte records (`qbuf`) between writer threads and
// one reader thread, with several ways of reading the records out. Records
// are copied into blocks of an lbuf on writing and freed on reading.
//
// Ownership: qbuf_init gives a qbuf the owner frees with qbuf_exit (records
// still queued are freed). Written data is copied.
//
// Threads: any number of writers; one reader at a time (qbuf_read keeps a
// pending record between calls without a lock).
//
// Bounds: a record count, and optionally the bytes of record data queued
// (the pending record included): a writer waits while the queue holds data
// and its record would take the total above the bound, so a queue of
// records of at most B bytes holds less than bound + B. qbuf_shut ends
// every wait of a writer and refuses further records.
#pragma once
#include <cstdint>
#include <functional>

struct qbuf;

// Read modes of qbuf_read.
enum : int {
  QBUF_READ_RECORDS = 0,  // whole records, each as its 4-byte length (host order) and data
  QBUF_READ_ONE = 1,      // the data of one record
  QBUF_READ_EACH = 2,     // every queued record's data handed to the procedure
  QBUF_READ_DATA = 3,     // record data back to back, optionally up to an end record
  QBUF_READ_LINES = 4,    // as QBUF_READ_DATA; a record of several lines may be split
};

// Mode 2: called with each record's data and length (result ignored).
// Mode 3: the end test; non-zero means "this record ends the read".
using qbuf_proc = std::function<int(const char* data, uint32_t len)>;

// A new qbuf holding at most `capacity` records and `max_bytes` bytes of
// record data (0 = unlimited), or null without memory.
qbuf* qbuf_init(uint32_t capacity = 0, uint64_t max_bytes = 0);
// Frees the queued records, the pending record and the qbuf (null ignored).
void qbuf_exit(qbuf* h);

// Queues a copy of `len` bytes of `data` as one record, waiting up to `ms`
// (-1 no limit, 0 no wait) for room. 0, or -1 when the qbuf stayed full,
// was shut, memory ran out or the handle is null.
int qbuf_write_timeout(qbuf* h, const void* data, uint32_t len, int64_t ms);
// qbuf_write_timeout without waiting.
int qbuf_write(qbuf* h, const void* data, uint32_t len);

// Reads records into `buf` (`len` bytes) according to `mode`. The first
// record is waited for up to `ms`; later ones are taken only when already
// queued; a record left pending by an earlier call comes first. A record that
// does not fit stays pending for the next call; when it is the first record
// of the call, "len=%u blen=%u len must >= blen" is logged.
// Mode 3 asks `proc` after each record; when it says yes, reading stops after
// that record and *end_flag (when given) is set to 1 (it is never cleared).
// Mode 4 reads like mode 3, but a record that does not fit is split after its
// last line feed that fits: the lines before it are read now, the rest stays
// pending. Writers may thus batch whole lines into records of any size.
// The number of bytes copied; 0 for mode 2 and when nothing arrived; -1 for a
// null handle, an unknown mode or mode 2 without a procedure.
int qbuf_read(qbuf* h, void* buf, uint32_t len, int mode, int64_t ms, const qbuf_proc& proc = {},
              int* end_flag = nullptr);

// Number of records queued (the pending record not counted).
uint32_t qbuf_count(qbuf* h);
// Bytes of record data held: the queued records and the pending one.
uint64_t qbuf_bytes(qbuf* h);
// Refuses further records and wakes the writers waiting for room; what is
// queued can still be read. For an owner that stops reading.
void qbuf_shut(qbuf* h);
