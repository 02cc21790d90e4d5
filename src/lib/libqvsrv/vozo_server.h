// The daemon: listens on one address, runs one session (on its own thread)
// per accepted connection, refuses connections beyond max_clients, and on a
// stop request stops accepting, ends every session and returns.
//
// Use from the main thread: vozo_server_start, then vozo_server_run, which
// blocks until vozo_server_request_stop (async-signal-safe, any thread or a
// signal handler) is called; then destroy the server.
#pragma once
#include <memory>
#include <string>

#include "libpal/err/verr.h"
#include "libqvsrv/srv_settings.h"

struct vozo_server;

struct vozo_server_deleter {
  void operator()(vozo_server* s) const;
};
using vozo_server_ptr = std::unique_ptr<vozo_server, vozo_server_deleter>;

// Opens the root, loads the users and starts listening. Null with the
// reason in `e` when any of that fails.
vozo_server_ptr vozo_server_start(const vozo_srv_settings& settings, errp* e);
// The address and port really listened on (the port the system chose for
// port 0).
std::string vozo_server_addr(const vozo_server* s);
int vozo_server_port(const vozo_server* s);
// Accepts and serves until a stop is requested; then ends every session.
// Returns 0.
int vozo_server_run(vozo_server* s);
// Asks the running server to stop. Safe inside a signal handler.
void vozo_server_request_stop();
