// One exchange of the client and the mapping of its status onto errors;
// the two text-command transports.
#include "libqvsd/vozo_cli_call.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "liblog/log2.h"
#include "libqvsd/vozo_cli_file.h"
#include "libqvsd/vozo_cmd.h"

namespace {

constexpr const char* kTag = "sdcli";
constexpr size_t kLastErrorMax = 4096;
// What the two socket buffers of a connection hold at the least, whatever
// the kernel's tuning: requests or answers within this never block a
// writer for good.
constexpr size_t kAlwaysBuffered = 64u << 10;

// The position in a policy is the index into tb: vozo_cli_call reads tb[0] as the error number and
// tb[1] as its text, so a policy must begin with these two. cli_file_ioctl2_fill finds its reply
// in tb[2].
const blobmsg_policy kIoctl2Answer[] = {
    {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"data", BLOB_ATTR_BINARY}};
const blobmsg_policy kPlainAnswer[] = {{"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}};



}  // namespace

int client_recv_response(vozo_cli* c, int* len) { return vozo_recv_request_len(&c->chan, len); }

void vozo_cli_drop_inflight(vozo_cli* c, int st) {
  if (c->inflight.empty()) return;
  for (const vozo_inflight& w : c->inflight) {
    if (w.kind == vozo_inflight::DEFERRED) {
      vozo_cli::deferred_result& r = c->deferred.emplace_back();
      r.status = st;
      ERRP_SET(&r.err, VERR_NET_CONN_RESET_NET, "connection lost with the request in flight");
      continue;
    }
    if (w.kind != vozo_inflight::BLOCK_WRITE || w.file == nullptr || w.file->wfail != VOZO_OK) continue;
    w.file->wfail = st;
    w.file->wfail_off = w.off;
    // Named as what it is, so that the caller's reconnect rule sees a
    // connection that broke, not a failure without a code.
    ERRP_SET(&w.file->wfail_err, VERR_NET_CONN_RESET_NET, "connection lost with the block in flight");
  }
  c->inflight.clear();
  c->inflight_req_bytes = 0;
  c->inflight_answer_bytes = 0;
  if (c->conn.fd >= 0) shutdown(c->conn.fd, SHUT_RDWR);
}

int vozo_cli_send(vozo_cli* c, int cmd, const vozo_inflight& what) {
  int st = vozo_send_request(&c->chan, cmd, c->req.data(), c->req.len());
  if (st != VOZO_OK) return st;
  vozo_inflight& w = c->inflight.emplace_back(what);
  w.cmd = cmd;
  w.req_bytes = c->req.len() + 4;
  c->inflight_req_bytes += w.req_bytes;
  c->inflight_answer_bytes += w.answer_max;
  return VOZO_OK;
}

int vozo_cli_recv(vozo_cli* c, const blobmsg_policy* policy, int count, const blob_attr** tb, vozo_inflight* what) {
  if (c->inflight.empty()) {
    ERRP_SET(&c->chan.err, VERR_GENERAL_FAILURE, "no request in flight");
    return VOZO_NET_DATA_ERR;
  }
  const vozo_inflight w = c->inflight.front();
  c->inflight.pop_front();
  c->inflight_req_bytes -= w.req_bytes;
  c->inflight_answer_bytes -= w.answer_max;
  if (what != nullptr) *what = w;
  int len = 0;
  int st = client_recv_response(c, &len);
  if (st != VOZO_OK) {
    LOG2(LOG2_VERB, kTag, "client_recv_response cmd=%d ret=%d error: %s\n", w.cmd, st, errp_str(&c->chan.err));
    vozo_cli_drop_inflight(c, st);
    return st;
  }
  if (cli_blobmsg_parse(policy, count, tb, c->chan.rbuf.data(), len, &c->chan.err) != 0) {
    LOG2(LOG2_ERR, kTag, "parse data error\n");
    vozo_cli_drop_inflight(c, VOZO_NET_DATA_ERR);
    return VOZO_NET_DATA_ERR;
  }
  int32_t eno = blobmsg_get_i32(tb[0]);
  if (eno != 0) {
    c->last_error = eno;
    c->last_error_str.assign(blobmsg_get_string(tb[1]));
    if (c->last_error_str.size() > kLastErrorMax - 1) c->last_error_str.resize(kLastErrorMax - 1);
    return VOZO_SRV_ERR;
  }
  c->last_error = 0;
  c->last_error_str.clear();
  return VOZO_OK;
}

bool vozo_cli_may_send(const vozo_cli* c, size_t req, size_t answer) {
  if (c->inflight.empty()) return true;
  return c->inflight_req_bytes + req <= kAlwaysBuffered || c->inflight_answer_bytes + answer <= kAlwaysBuffered;
}

int vozo_cli_call(vozo_cli* c, int cmd, const blobmsg_policy* policy, int count, const blob_attr** tb) {
  if (!c->inflight.empty()) vozo_cli_settle(c);
  int st = vozo_cli_send(c, cmd, vozo_inflight{});
  if (st != VOZO_OK) return st;
  return vozo_cli_recv(c, policy, count, tb, nullptr);
}

int vozo_cli_call_err(vozo_cli* c, int cmd, const blobmsg_policy* policy, int count, const blob_attr** tb) {
  int st = vozo_cli_call(c, cmd, policy, count, tb);
  vozo_cli_set_last_error(c, st);
  return st == VOZO_OK ? 0 : -1;
}

void vozo_cli_set_last_error(vozo_cli* c, int status) {
  errp* e = &c->err;
  switch (status) {
    // Success overwrites the error too, so c->err describes the latest call. vozo_cli_readdir
    // relies on this to tell the end of a directory (0) from a failure.
    case VOZO_OK:
      ERRP_SET(e, 0, nullptr);
      break;
    case VOZO_NET_ERR:
      // The channel's own code and text win; -400 stands in only when the channel recorded none.
      if (c->chan.err.code != 0)
        ERRP_SET(e, c->chan.err.code, "%s", errp_str(&c->chan.err));
      else
        ERRP_SET(e, -400, "read data net error");
      break;
    case VOZO_NET_DATA_ERR:
    case VOZO_DATA_LEN_ERR:
      ERRP_SET(e, -466, "read data content error");
      break;
    case VOZO_TIMEOUT_ERR:
      ERRP_SET(e, VERR_TIMEOUT, "read data timeout");
      break;
    // The details come from what vozo_cli_call stored, so translate the status before another
    // exchange replaces them.
    case VOZO_SRV_ERR:
      ERRP_SET(e, c->last_error, "%s", c->last_error_str.c_str());
      break;
    case VOZO_MEM_ERR:
      ERRP_SET(e, VERR_NO_MEMORY, "memory allocation failed");
      break;
    case VOZO_UNSUPPORTED:
      ERRP_SET(e, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
      break;
    default:
      // Statuses without a case keep their number only in the text.
      ERRP_SET(e, VERR_GENERAL_FAILURE, "unkown error=%d", status);
      break;
  }
}

namespace {

void build_ioctl(vozo_cli* c, int64_t fd, int code, const std::string& text) {
  blob_buf& b = vozo_cli_req(c);
  b.add_i64("fd", fd);
  b.add_i32("cmd", code);
  b.add_i32("len", static_cast<int32_t>(text.size() + 1));
  b.add_binary("data", text.c_str(), text.size() + 1);
}

}  // namespace

int cli_file_ioctl(vozo_cli* c, int64_t fd, int code, const std::string& text) {
  build_ioctl(c, fd, code, text);
  const blob_attr* tb[2];
  return vozo_cli_call(c, VOZO_CMD_IOCTL, kPlainAnswer, 2, tb);
}

int cli_file_ioctl_send(vozo_cli* c, int64_t fd, int code, const std::string& text, const vozo_inflight& what) {
  build_ioctl(c, fd, code, text);
  return vozo_cli_send(c, VOZO_CMD_IOCTL, what);
}

int cli_file_ioctl_recv(vozo_cli* c) {
  const blob_attr* tb[2];
  return vozo_cli_recv(c, kPlainAnswer, 2, tb, nullptr);
}

int cli_file_ioctl2(vozo_cli* c, int64_t fd, int code, const std::string& text, int olen, std::string* out) {
  return cli_file_ioctl2_data(c, fd, code, text.c_str(), text.size() + 1, olen, out);
}

int cli_file_ioctl2_data(vozo_cli* c, int64_t fd, int code, const void* data, size_t len, int olen,
                         std::string* out) {
  std::string_view reply;
  int st = cli_file_ioctl2_fill(
      c, fd, code, len, [&](char* dst) { memcpy(dst, data, len); }, olen, &reply);
  // The copy is needed because the view points into the receive buffer. On failure *out keeps its
  // former content.
  if (st == VOZO_OK) out->assign(reply);
  return st;
}

namespace {

void build_ioctl2(vozo_cli* c, int64_t fd, int code, size_t len, const std::function<void(char*)>& fill, int olen) {
  blob_buf& b = vozo_cli_req(c);
  b.add_i64("fd", fd);
  b.add_i32("cmd", code);
  // A request past the length field goes out as the buffer makes it, as
  // any other overlong request does.
  if (uint8_t* dst = b.binary_begin("data", len); dst != nullptr) fill(reinterpret_cast<char*>(dst));
  b.binary_end(len);
  b.add_i32("olen", olen);
}

// The answer's "data" as the reply, cut to `olen`.
std::string_view ioctl2_reply(const blob_attr* const* tb, int olen) {
  size_t n = blobmsg_data_len(tb[2]);
  if (olen >= 0 && n > static_cast<size_t>(olen)) n = static_cast<size_t>(olen);
  return std::string_view(reinterpret_cast<const char*>(blobmsg_data(tb[2])), n);
}

}  // namespace

int cli_file_ioctl2_fill(vozo_cli* c, int64_t fd, int code, size_t len, const std::function<void(char*)>& fill,
                         int olen, std::string_view* reply) {
  build_ioctl2(c, fd, code, len, fill, olen);
  const blob_attr* tb[3];
  int st = vozo_cli_call(c, VOZO_CMD_IOCTL2, kIoctl2Answer, 3, tb);
  if (st != VOZO_OK) return st;
  *reply = ioctl2_reply(tb, olen);
  return VOZO_OK;
}

int cli_file_ioctl2_fill_send(vozo_cli* c, int64_t fd, int code, size_t len, const std::function<void(char*)>& fill,
                              const vozo_inflight& what) {
  build_ioctl2(c, fd, code, len, fill, what.len);
  return vozo_cli_send(c, VOZO_CMD_IOCTL2, what);
}

int cli_file_ioctl2_send(vozo_cli* c, int64_t fd, int code, const std::string& text, int olen) {
  build_ioctl2(
      c, fd, code, text.size() + 1, [&](char* dst) { memcpy(dst, text.c_str(), text.size() + 1); }, olen);
  vozo_inflight w;
  w.answer_max = static_cast<size_t>(std::max(olen, 0)) + 64;
  w.len = olen;
  return vozo_cli_send(c, VOZO_CMD_IOCTL2, w);
}

int cli_file_ioctl2_recv(vozo_cli* c, std::string_view* reply) {
  const blob_attr* tb[3];
  vozo_inflight w;
  int st = vozo_cli_recv(c, kIoctl2Answer, 3, tb, &w);
  if (st != VOZO_OK) return st;
  *reply = ioctl2_reply(tb, w.len);
  return VOZO_OK;
}
