// The copy and sync engine's entry points: open a run on the run parameters,
// wait until it stops, close it, and request a stop.
//
// Ownership: `libcdir_open` returns a context allocated with new; the caller
// owns it and must hand it to `libcdir_close`, which destroys it. The
// parameters must outlive the context. Open, wait and close run on the
// caller's thread; `libcdir_stop` may run on any thread and inside a signal
// handler.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "libcdir/param.h"

struct libcdir_ctx;

// Opens a run. Returns the context, or nullptr after a failure whose code and
// message are in `param->errp`.
libcdir_ctx* libcdir_open(libcdir_param* param);

// Blocks until the run has stopped; returns the process exit status (0, or
// the category of the last error negated; 7 after a user stop).
int libcdir_wait_stop(libcdir_ctx* ctx);

// The console's closing line for a run that ended with `status` (the value
// returned by libcdir_wait_stop): the message of the error that stopped it
// with the path it concerns, how many entries failed (status 2), or the
// user's stop (status 7). Empty for status 0. Call before libcdir_close.
std::string libcdir_end_text(libcdir_ctx* ctx, int status);

// The `warning:` lines before it: one per failed entry ("PATH: REASON", the
// first 20, then "and N more"), leaving out the one the closing line names.
// Empty for status 0 and 7. Call before libcdir_close.
std::vector<std::string> libcdir_failure_lines(libcdir_ctx* ctx, int status);

// Releases everything the run holds, then the context itself. Returns 0.
int libcdir_close(libcdir_ctx* ctx);

// Asks the run to stop as soon as possible; does nothing for nullptr.
// Async-signal-safe. Returns 0.
int libcdir_stop(libcdir_ctx* ctx);
