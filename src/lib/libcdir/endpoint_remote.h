// The remote branch of the endpoint set-up: connect and log in to vozo,
// check the server's version, stat the root and read its file system; and
// how the remote handles record a failed call in the engine.
#pragma once
#include <memory>

#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint_reconnect.h"

// Connects with login and requires a server of at least 1.7.9. An older
// server is closed: `e` gets -1 with the upgrade text, and the run's result
// becomes "open dir error" (-3) with the error stop set. The context
// shares its block size through `share` (null: its own).
std::unique_ptr<vozo_cli> vozo_conn_init(libcdir_ctx* ctx, const char* url, std::shared_ptr<vozo_bs_share> share,
                                         errp* e);

// The same in one attempt: a full daemon is not waited for. For a further
// connection a run can do without (a copy helper's).
std::unique_ptr<vozo_cli> vozo_conn_try(libcdir_ctx* ctx, const char* url, std::shared_ptr<vozo_bs_share> share,
                                        errp* e);

// Connects with login (vozo_cli_connect_bs); a daemon that answers it is
// full of clients is asked again with growing waits (0.5, 1, 2, 4, 8 s)
// for up to the run's reconnect time, then given up on as a time-out
// ("...; still full after N s"). Null with `e` filled, or when the run
// stops meanwhile.
std::unique_ptr<vozo_cli> endpoint_remote_connect(libcdir_ctx* ctx, const char* url,
                                                  std::shared_ptr<vozo_bs_share> share, errp* e);

// Starts `n` further client contexts of the remote `side` on threads of
// their own (endpoint_remote_connect), so that handles opened one after
// another need not wait for each connect in turn.
void endpoint_remote_preconnect(libcdir_ctx* ctx, cdir_side* side, size_t n);

// A client context for a handle of the remote `side`: the set-up context
// while no handle has taken it, else the oldest started one (waiting for
// it), else a new one; the version check and the failure report are those
// of vozo_conn_init. Null with `e` filled on failure.
std::unique_ptr<vozo_cli> endpoint_remote_take(libcdir_ctx* ctx, cdir_side* side, errp* e);

// Fills `side` for the remote URL side->url_resolved: root path, root
// metadata (or not_exist), file system, posix, os_type, and for the
// destination the default owner resolved on the server. Keeps the client
// context in side->cli. 0 or -1 with `e` filled.
int endpoint_remote_setup(libcdir_ctx* ctx, cdir_side* side, errp* e);

// A failed call of a remote handle: `err` is recorded in the engine (which
// may stop the run) and copied into `out` when given. After the handle was
// interrupted the failure is the run's stop, not an error: nothing is
// recorded. -1.
int endpoint_remote_fail(libcdir_ctx* ctx, const vremote_cli& h, const errp& err, errp* out);
