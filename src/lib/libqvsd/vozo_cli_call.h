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
// Sends c->req as `cmd`, receives and parses the answer into tb with
// `policy` ("errno" and "errno_str" first). A status: 4 stores the
// server's error in last_error; 0 clears it.
int vozo_cli_call(vozo_cli* c, int cmd, const blobmsg_policy* policy, int count, const blob_attr** tb);
// vozo_cli_call, then vozo_cli_set_last_error; 0 or -1.
int vozo_cli_call_err(vozo_cli* c, int cmd, const blobmsg_policy* policy, int count, const blob_attr** tb);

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
