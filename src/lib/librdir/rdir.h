// Local directory enumerator (`librdir`): lists a directory, or a whole tree
// breadth-first, on its own command thread "rdir_cmder" and hands the
// entries out as stat lines (stat_line.h) through two record queues, so that
// a reader can take them in large chunks while the listing runs ahead.
//
// Single-directory mode (flag RDIR_F_RECURSIVE clear): every listing writes
// each directory's stat line to the directory queue and every other entry's
// to the file queue, each queue ending with its end record;
// librdir_read_item_list1 returns chunks of one queue, marked in their first
// byte; all chunks of one queue come in order and its end record is the last
// thing read from it. Lines travel in records of several lines (the end
// record may share the last one), and a read takes as many whole lines as
// fit. Several directories may be asked for ahead with librdir_enum_dir:
// their listings follow one another in the order asked.
//
// Recursive mode (flag RDIR_F_RECURSIVE): one stream in the file queue, the
// whole tree breadth-first, ending with an empty record.
//
// Both forms are defined in rdir_stream.h.
//
// Every symbolic link is reported as a link entry (type 2 | 0x100, size 0,
// in the file queue or as an "F " line) and is never entered, whatever it
// points to.
//
// Ownership: librdir_open returns a handle created with new; the caller owns
// it and must release it with librdir_close (never with delete).
// Threads: librdir_enum_dir / librdir_enum_dir2 from any thread; the read
// functions from one reader thread at a time; librdir_close from the reader's
// side once no other call on the handle is running.
#pragma once
#include <cstdint>

#include "librdir/rdir_opt.h"

struct librdir;

// Read time-out used when rdir_opt::timeout is 0 (ms).
inline constexpr uint32_t RDIR_READ_TIMEOUT_DEFAULT = 3000;
// What one enumerator holds is bounded: each queue takes records up to
// RDIR_QUEUED_MAX bytes (and a record count), and at most RDIR_POSTED_MAX
// directories wait to be listed. A full queue makes the listing wait for
// the reader (nothing is lost); closing ends the wait.
inline constexpr uint64_t RDIR_QUEUED_MAX = 4 << 20;
inline constexpr uint32_t RDIR_POSTED_MAX = 1024;

// Opens the enumerator on the directory `dir` and starts the first listing
// at once (the whole tree in recursive mode, else `dir` itself unless
// `opt.list_root` is false). Null when
// `dir` cannot be opened (errp: the system error), when the queues cannot be
// created (errp: -8) or when the command thread cannot be started or take
// the first request; the reason goes to `opt.errp` when set.
librdir* librdir_open(const char* dir, const rdir_opt& opt);

// Posts a single-directory listing of the absolute path `dir`. 0, or a
// negative value when the command thread did not take it within 1000 ms.
int librdir_enum_dir(librdir* h, const char* dir);
// Posts a recursive enumeration of the tree under the absolute path `dir`.
// 0, or a negative value as librdir_enum_dir.
int librdir_enum_dir2(librdir* h, const char* dir);

// Single-directory read: one chunk of whole records of one queue, marked
// "F" or "D" in its first byte. The number of bytes placed in `buf` (marker
// included), 0 when the read time-out passed with nothing to deliver, -1 for
// bad arguments. `len` must leave room for the marker and the longest line.
int librdir_read_item_list1(librdir* h, char* buf, uint32_t len);
// Recursive read: whole records of the stream, back to back (the chunk ends
// after the final "\r" record). Bytes placed, 0 on time-out, -1 for bad
// arguments.
int librdir_read_item_list2(librdir* h, char* buf, uint32_t len);
// The read of the handle's mode: librdir_read_item_list2 when the handle was
// opened with RDIR_F_RECURSIVE, else librdir_read_item_list1.
int librdir_read_item_list(librdir* h, char* buf, uint32_t len);

// Waits until the command thread has finished what was posted, stops it and
// frees the handle with its queues. A listing still running when close is
// called is cut short: what it would still write is discarded. Null is
// ignored.
void librdir_close(librdir* h);
