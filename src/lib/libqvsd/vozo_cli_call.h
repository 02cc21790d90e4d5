// The common shape of every operation of the client: the request built in
// c->req, one exchange, the answer parsed against the operation's policy.
#pragma once
#include <functional>
#include <string_view>

#include "libqvsd/vozo_cli.h"

// Starts a new request (empty root table).
inline blob_buf& vozo_cli_req(vozo_cli* c) {
  c->req.reset();
  return c->req;
}
// Receives the answer of the request just sent.
int client_recv_response(vozo_cli* c, int* len);

// The two halves of an exchange, so that several requests can be in flight
// on one context. vozo_cli_send sends c->req as `cmd` and queues `what`
// as the answer to expect; vozo_cli_recv reads the oldest answer, parses
// it like vozo_cli_call and gives its entry in *what. A transport failure
// while requests are in flight shuts the connection down: the answers
// still to come could no longer be told apart.
int vozo_cli_send(vozo_cli* c, int cmd, const vozo_inflight& what);
int vozo_cli_recv(vozo_cli* c, const blobmsg_policy* policy, int count, const blob_attr** tb,
                  vozo_inflight* what);
// True when a request of `req` bytes whose answer carries at most `answer`
// bytes may join those in flight: neither side may end up blocked writing
// to a peer that is itself blocked writing, so either the requests or the
// answers in flight stay within what the socket buffers always hold.
bool vozo_cli_may_send(const vozo_cli* c, size_t req, size_t answer);
// Forgets the requests in flight after a transport failure `st` (or a
// reconnect): the connection is shut down, and the files with block
// writes among them record the failure.
void vozo_cli_drop_inflight(vozo_cli* c, int st);
// Reads every answer still in flight: a block write's outcome is recorded
// on its file (vozo_cli_file.h), read-aheads are dropped. Every exchange
// that waits for its own answer settles first.
void vozo_cli_settle(vozo_cli* c);
// Sends c->req as `cmd`, receives and parses the answer into tb with
// `policy` ("errno" and "errno_str" first). A status: 4 stores the
// server's error in last_error; 0 clears it.
int vozo_cli_call(vozo_cli* c, int cmd, const blobmsg_policy* policy, int count, const blob_attr** tb);
// vozo_cli_call, then vozo_cli_set_last_error; 0 or -1.
int vozo_cli_call_err(vozo_cli* c, int cmd, const blobmsg_policy* policy, int count, const blob_attr** tb);

// The file-ioctl transport in two halves, for requests in flight together.
int cli_file_ioctl_send(vozo_cli* c, int64_t fd, int code, const std::string& text, const vozo_inflight& what);
int cli_file_ioctl_recv(vozo_cli* c);
// The transport with a reply likewise; *reply is valid until the next
// exchange.
int cli_file_ioctl2_send(vozo_cli* c, int64_t fd, int code, const std::string& text, int olen);
int cli_file_ioctl2_recv(vozo_cli* c, std::string_view* reply);
// Text commands: the file-ioctl transport (20) and the one with a reply (8),
// on the client context (fd 0). The reply goes to *out, cut to `olen`.
int cli_file_ioctl(vozo_cli* c, int64_t fd, int code, const std::string& text);
int cli_file_ioctl2(vozo_cli* c, int64_t fd, int code, const std::string& text, int olen, std::string* out);
// The transport with a reply for `len` bytes of data sent as they are.
int cli_file_ioctl2_data(vozo_cli* c, int64_t fd, int code, const void* data, size_t len, int olen,
                         std::string* out);
// The transport with a reply whose `len` bytes of data `fill` writes
// straight into the request. *reply is then the answer's "data" (in the
// receive buffer: valid until the next exchange), cut to `olen`.
int cli_file_ioctl2_fill(vozo_cli* c, int64_t fd, int code, size_t len, const std::function<void(char*)>& fill,
                         int olen, std::string_view* reply);
// Its sending half: the request goes out as `what` (whose `len` is the
// `olen` its answer is cut to); cli_file_ioctl2_recv reads the answer.
int cli_file_ioctl2_fill_send(vozo_cli* c, int64_t fd, int code, size_t len, const std::function<void(char*)>& fill,
                              const vozo_inflight& what);
