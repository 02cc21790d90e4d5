// Endpoint set-up: classifies one side of a run (source or destination) from
// its endpoint text and fills the side record of the engine context: local
// or remote, root path, whether the root exists and is a directory, its
// metadata and file system, and for the destination the resolved default
// owner.
//
// Local endpoints are complete here. A remote endpoint (a text holding
// "://", directly or through a profile) is resolved and handed to the
// remote set-up (endpoint_remote.h).
//
// Threads: the opening thread (caller of libcdir_open) only.
#pragma once
#include <cstdint>

struct libcdir_ctx;
struct cdir_side;
struct errp;

// Classifies `text` into `side` (which must be &ctx->src or &ctx->dst;
// the destination also resolves ctx->default_uname/default_gname into
// ctx->default_uid/default_gid). `read_timeout` is the time-out in seconds
// for the side's connections (0 means 5). 0, or -1 with the reason in `e`.
int url_init_and_get_info(libcdir_ctx* ctx, cdir_side* side, const char* text, uint32_t read_timeout,
                          errp* e);

// The pause of the waiting loops of the enumeration and batch readers
// after an empty answer: up to `pause_ms` after `since_ms` (monotonic),
// in slices that look at the engine's stop test. False when the run stops.
bool endpoint_pause(libcdir_ctx* ctx, int64_t since_ms, int64_t pause_ms);
