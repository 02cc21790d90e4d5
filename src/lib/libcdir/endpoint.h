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
// Threads: the opening thread (caller of libcdir_open); see url_init_get_info.
#pragma once
#include <cstdint>
#include <functional>

struct libcdir_ctx;
struct cdir_side;
struct errp;

// Classifies `text` into `side` (which must be &ctx->src or &ctx->dst;
// the destination also resolves ctx->default_uname/default_gname into
// ctx->default_uid/default_gid). `read_timeout` is the time-out in seconds
// for the side's connections (0 means 5). 0, or -1 with the reason in `e`.
int url_init_and_get_info(libcdir_ctx* ctx, cdir_side* side, const char* text, uint32_t read_timeout,
                          errp* e);
// The two steps of url_init_and_get_info: resolving `text` into the side's
// kind, URL and root path (no connection; opening thread), then the set-up
// proper (root stat, file system, owners; remote: the set-up connection).
// The set-ups of the two sides touch only their own side, so they may run
// at the same time on two threads.
int url_init_resolve(cdir_side* side, const char* text, uint32_t read_timeout, errp* e);
int url_init_get_info(libcdir_ctx* ctx, cdir_side* side, errp* e);

// The waiting loop of the enumeration and batch readers: calls `read` (a
// byte count, 0 while nothing has arrived, negative on a failure it has
// recorded) until it gives data (its count) or fails (-1). After an empty
// answer it asks again after 1 ms (`local`) or 1000 ms after the previous
// ask (remote, looking at the stop test every 100 ms); -1 at once when the
// run stops. After the engine's maximum read wait without data `on_timeout`
// logs, -40 is recorded (which stops the run) and the result is -1.
int endpoint_wait_read(libcdir_ctx* ctx, bool local, const std::function<int()>& read,
                       const std::function<void()>& on_timeout);
