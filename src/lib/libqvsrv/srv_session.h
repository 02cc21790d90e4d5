// One client session: reads framed requests from one connection, answers
// each with exactly one framed response in order, and ends on goodbye, on
// a closed or silent connection, on a malformed frame, or when the server
// stops.
//
// A session is run by one thread (its own); only `srv_session_wake` may be
// called from another thread. What it shares with other sessions (settings,
// users, lock-out table, root) lives in srv_shared, which outlives it.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "libnet/net_conn.h"
#include "libnet/ssl_srv.h"
#include "libpack/zcomp.h"
#include "libqvsd/blob_buf.h"
#include "libqvsd/blobmsg.h"
#include "libqvsd/vozo_frame.h"
#include "libqvsrv/srv_clients.h"
#include "libqvsrv/srv_dirs.h"
#include "libqvsrv/srv_file.h"
#include "libqvsrv/srv_hash.h"
#include "libqvsrv/srv_lockout.h"
#include "libqvsrv/srv_root.h"
#include "libqvsrv/srv_settings.h"
#include "libqvsrv/srv_users.h"

// What every session of one server reads (settings, users, root, TLS), fixed
// after start, and the lock-out and client tables, which have their own
// locks.
struct srv_shared {
  explicit srv_shared(const vozo_srv_settings& s)
      : settings(s),
        lockout(s.lock_failures, int64_t{s.lock_window_s} * 1000, int64_t{s.lock_time_s} * 1000),
        clients(s.max_clients) {}
  const vozo_srv_settings settings;
  srv_users users;
  srv_lockout lockout;
  srv_clients clients;
  srv_root root;
  ssl_srv_conf_ptr tls;  // set when the listener speaks TLS
};

struct srv_session {
  srv_session(srv_shared& shared, std::string peer) : srv(shared), peer_addr(std::move(peer)) {}

  srv_shared& srv;
  const std::string peer_addr;  // client address, without the port
  net_conn conn;
  vozo_chan ch;
  blob_buf reply;

  bool logged_in = false;
  int64_t login_deadline_ms = 0;  // monotonic; the session ends if not logged in by then
  std::string user;          // who logged in ("" for anonymous)
  bool counted = false;      // counted among the clients served (srv_clients)
  std::string login2_user;   // second login scheme: user of the pending challenge
  std::string login2_cert;   // the pending challenge, empty when none
  zcomp_ctx codec;           // file-data codec, none until the client selects one
  bool done = false;         // goodbye received, or the session ends unanswered
  bool close_after_reply = false;  // the answer in hand ends the session
  srv_hash_pool hash_pool;   // threads hashing the open files; outlives them
  srv_files files;           // files open for the client
  srv_dirs dirs;             // enumeration, batch and directories open for the client
};

// Gives the session its connected socket `fd` (owned by s->conn from now
// on). Called before the session's thread starts.
void srv_session_attach(srv_session* s, int fd);
// Runs the session until it ends.
void srv_session_run(srv_session* s);
// Makes a session waiting for or reading a request end soon (server stop).
void srv_session_wake(srv_session* s);

// Answer helpers for the command handlers: every response starts with
// "errno" and "errno_str".
void srv_reply_ok(srv_session* s);
void srv_reply_err(srv_session* s, int32_t code, const std::string& text);
