// The signal callback of the front end: SIGINT, SIGQUIT and SIGTERM ask the
// open run to stop, so the process winds down through `libcdir_wait_stop`.
//
// The front end registers the open context once, before it waits; the
// callback runs inside the platform's signal handler on any thread and only
// reads that pointer and sets the run's stop flag.
#pragma once

struct libcdir_ctx;

// Registers the run the callback stops (nullptr: none). Main thread only.
void libcdir_sig_set_ctx(libcdir_ctx* ctx);

// For SIGINT, SIGQUIT and SIGTERM: stops the registered run (nothing when
// none is open) and returns 0, the signal is handled. Any other signal: -1,
// the platform's own handling goes on. Async-signal-safe.
int libcdir_sig_cb(int sig);
