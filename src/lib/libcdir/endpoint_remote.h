// The remote branch of the endpoint set-up: connect and log in to vozo,
// check the server's version, stat the root and read its file system.
#pragma once
#include <memory>

#include "libcdir/cdir_ctx.h"

// Connects with login and requires a server of at least 1.7.9. An older
// server is closed: `e` gets -1 with the upgrade text, and the run's result
// becomes "open dir error" (-3) with the error stop set.
std::unique_ptr<vozo_cli> vozo_conn_init(libcdir_ctx* ctx, const char* url, errp* e);

// Fills `side` for the remote URL side->url_resolved: root path, root
// metadata (or not_exist), file system, posix, os_type, and for the
// destination the default owner resolved on the server. Keeps the client
// context in side->cli. 0 or -1 with `e` filled.
int endpoint_remote_setup(libcdir_ctx* ctx, cdir_side* side, errp* e);
