// Batched small-file operations of one side (`vmfile`): the nine batch
// commands of librdir's libmfile (read a list of small files, create
// directories, write files, deletions, initial-sync lists, hard links) on a
// local batch or on the daemon's batch over an own client context, and the
// collection of their results with the engine's waiting rules.
//
// Ownership: vmfile_open returns a handle created with new; the engine owns
// it and releases it with vmfile_close. Threads: one thread at a time (the
// command-queue thread); vmfile_interrupt from any thread.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "libcdir/endpoint_reconnect.h"
#include "libqvsd/vozo_cli_batch.h"
#include "librdir/mfile_opt.h"

struct libcdir_ctx;
struct cdir_side;
struct libmfile;
struct errp;

struct vmfile {
  uint8_t is_local = 1;
  libcdir_ctx* ctx = nullptr;
  errp* err = nullptr;       // the run's error context (not owned)
  std::string url;           // the side's endpoint text (remote: resolved, for reconnecting)
  libmfile* local = nullptr; // the local batch (owned)
  vremote_cli remote;        // remote: the batch's own client context
  vozo_mfile_param rparam;   // remote: the batch's open parameters
  // Remote: results read ahead of their collection (to make room for
  // further requests), oldest first, and the client context they came on.
  std::deque<std::string> results;
  uint64_t results_generation = 0;
  uint64_t given_up_generation = 0;  // remote: the connection given up at a refused post
};

// Opens a batch for `side` with the batch parameters `opt` (remote: on a
// new client context). Null on failure (reason in opt.errp and recorded in
// the engine).
vmfile* vmfile_open(libcdir_ctx* ctx, cdir_side* side, const mfile_opt& opt);

// Posts batch command `cmd` (MFILE_* of librdir/mfile.h) on directory `dir`
// with the list `list`. 0, or -1 (recorded in the engine). Remotely the
// commands MFILE_DEL_DIR_LIST and MFILE_DEL_DIR_DIRS do not exist ("invaild
// type=%d", no request); nothing waits for the command's acknowledgement:
// it and a results request for at most `results_len` bytes stay in flight
// (within the context's bounds, reading answers ahead to make room) and
// are read in order by vmfile_list_ret. A call that fails on a broken
// connection reconnects under the reconnect rule and reopens the batch: -1
// then, with nothing recorded and vmfile_generation changed, since every
// command posted on the old connection (this one included) is gone and is
// for the caller to post again.
int vmfile_call_cmd(vmfile* h, int cmd, const char* dir, std::string_view list, uint32_t results_len);

// Reads results of the posted commands, oldest first, into `buf`: the bytes
// placed (a count above `len` is an assertion failure "ret<=blen"); remote
// results come as the server gave them, so `len` is at least the
// `results_len` of the posts. While nothing arrives it asks again after
// 1 ms (remote: 1000 ms) until the engine's maximum read wait has passed
// ("%s read_timeout max_timeout=%d" with `op_name`, error -40 recorded, -1)
// or the run stops (-1). A read that meets a broken connection renews it as
// vmfile_call_cmd does (-1, nothing recorded, vmfile_generation changed).
// A refused post (met by either call) fails it, is recorded, and gives up
// the connection (vmfile_given_up): the results behind it could no longer
// be told apart.
int vmfile_list_ret(vmfile* h, char* buf, uint32_t len, const char* op_name);

// Changes whenever a remote batch's connection is made anew (0 locally).
uint64_t vmfile_generation(const vmfile* h);
// True when the connection of `generation` was given up at a refused post:
// what was in flight on it is not to be posted again.
bool vmfile_given_up(const vmfile* h, uint64_t generation);

// Makes a blocked remote call return; nothing for a local batch.
void vmfile_interrupt(vmfile* h);

// Closes the batch and frees the handle (null is ignored).
void vmfile_close(vmfile* h);
