// Directory reader of one side (`vrdir`): enumerates the side's tree through
// the local enumerator (librdir), or through the daemon's enumerator over
// the side's client context, and hands out its records with the engine's
// waiting rules (1 ms between empty answers locally, 1000 ms remotely; the
// maximum read wait, error -40; an early end when the run stops).
//
// Ownership: vrdir_open returns a handle created with new; the engine owns
// it and releases it with vrdir_close. Threads: one reader thread at a time
// (the work thread, or the side's collector thread in recursive mode);
// vrdir_interrupt from any thread.
//
// A remote single-directory reader keeps its requests in flight together
// (answers come back in request order): an enumeration request does not
// wait for its answer, and reads are asked ahead, as many as the listings
// asked for still owe end records (each read answers one chunk, and every
// listing ends with two), so that no read waits on the daemon for a
// listing nobody asked for. Answers taken early, to make room for more
// requests, wait in the handle.
#pragma once
#include <cstdint>

#include <deque>
#include <string>

#include "libcdir/endpoint_reconnect.h"
#include "libqvsd/vozo_cli_dir.h"
#include "librdir/rdir_opt.h"

struct libcdir_ctx;
struct cdir_side;
struct librdir;

struct vrdir {
  uint8_t is_local = 1;
  libcdir_ctx* ctx = nullptr;
  librdir* local = nullptr;  // the local enumerator (owned)
  // Remote: the client context (the side's set-up one, taken over), the
  // root, the enumerator's open parameters and the URL for reconnecting.
  vremote_cli remote;
  std::string root;
  vozo_rdir_param rparam;
  std::string url;
  // Remote single-directory reading: the requests in flight in request
  // order (true: a read, false: an enumeration), the reads among them,
  // the end records the listings asked for still owe (the root's two from
  // the opening) and the read answers taken early.
  bool pipelined = false;
  std::deque<bool> in_flight;
  int64_t reads_in_flight = 0;
  int64_t ends_due = 0;
  std::deque<std::string> taken;
  // Remote, single-directory mode: the listings asked for and not yet read
  // whole, oldest first, so that a connection made anew asks for them
  // again; the chunks of complete listings not yet handed out, and those
  // of the oldest listing so far (handed out only once it is complete, so
  // that a listing cut by a broken connection is read again whole, unless
  // it outgrows the buffer: then `streaming`, and a break ends the run).
  struct asked_listing {
    enum kind_t : uint8_t { ROOT, DIR, DROP } kind = DIR;  // ROOT: the open's own; DROP: read, thrown away
    std::string dir;
  };
  std::deque<asked_listing> asked;
  std::deque<std::string> ready;
  std::vector<std::string> partial;
  size_t partial_bytes = 0;
  int partial_ends = 0;  // queue ends read of the oldest listing (two end it)
  bool streaming = false;
};

// Opens the reader on the side's root, which starts the listing of the root
// (the whole tree with RDIR_F_RECURSIVE). With `create_root`, a missing root
// is created with its parents first ("mkdirs [%s] eno=%d error: "). A
// remote side's reader takes over the side's set-up client context
// (side->cli; a new connection when it is gone). Any failure is recorded
// in the engine (cdir_verr_check) and in `opt.errp`; gives null then.
vrdir* vrdir_open(libcdir_ctx* ctx, cdir_side* side, const rdir_opt& opt, bool create_root);

// Asks for the single-directory listing of the absolute path `dir`. A
// remote request that fails on a broken connection reconnects, reopens the
// enumeration and asks once more. 0, or -1 (recorded in the engine).
int vrdir_vozo_cli_rdir_enum(vrdir* h, const char* dir);

// Reads up to `len` - 1 bytes of records into `buf`, NUL-terminates them and
// returns their count (> 0). While nothing arrives it asks again after 1 ms
// (remote: 1000 ms, looking at the stop test in between) until
// the engine's maximum read wait has passed ("read_timeout
// max_read_timeout=%d", error -40 recorded, -1) or the run stops (-1 at
// once). A failed read is recorded and gives -1.
int vrdir_read_item_list(vrdir* h, char* buf, uint32_t len);

// Makes a blocked remote call return; a local reader needs nothing beyond
// the engine's stop test.
void vrdir_interrupt(vrdir* h);

// Closes the enumerator and frees the handle (null is ignored).
void vrdir_close(vrdir* h);
