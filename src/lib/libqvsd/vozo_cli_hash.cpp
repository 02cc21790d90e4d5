// Block hashing of a file open on the server and the block exchanges, on
// the transport with a reply of the file's remote descriptor.
#include "libqvsd/vozo_cli_hash.h"

#include <cstdio>
#include <cstring>

#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cmd.h"

namespace {

constexpr const char* kVerHashInit = "1.5.9";
constexpr const char* kVerHashBigCount = "1.6.3";  // first parameter above kOldMaxP1
constexpr const char* kVerHashGet2 = "1.6.8";
constexpr uint32_t kOldMaxP1 = 1023;
constexpr int kNoReply = 64;  // the start answers nothing

int finish(vozo_cli* c, int st) {
  vozo_cli_set_last_error(c, st);
  return st == VOZO_OK ? 0 : -1;
}

// One hash text command with its reply in *out (without the terminating
// zero the server adds); the reply length, or -1.
int hash_call(vozo_file* f, int code, const std::string& text, std::string* out, int olen) {
  vozo_cli* c = f->cli;
  std::string reply;
  const int st = cli_file_ioctl2(c, f->fd, code, text, olen, &reply);
  if (finish(c, st) != 0) return -1;
  const size_t end = reply.find('\0');
  if (end != std::string::npos) reply.resize(end);
  const int n = static_cast<int>(reply.size());
  if (out != nullptr) *out = std::move(reply);
  return n;
}

}  // namespace

int vozo_cli_hash_init(vozo_file* f, uint32_t p1, uint32_t p2, uint32_t flag, const std::string& names) {
  vozo_cli* c = f->cli;
  if (vozo_cli_need_ver(c, kVerHashInit) != 0) return -1;
  if (p1 > kOldMaxP1 && vozo_cli_need_ver(c, kVerHashBigCount) != 0) return -1;
  char head[96];
  snprintf(head, sizeof head, "%lx\t%u\t%u\t%u\t", static_cast<unsigned long>(f->fd), p1, p2, flag);
  return hash_call(f, VOZO_CODE_HASH_INIT, head + names, nullptr, kNoReply) < 0 ? -1 : 0;
}

int vozo_cli_hash_block(vozo_file* f, int64_t off, uint32_t len, std::string* out, int olen) {
  char text[64];
  snprintf(text, sizeof text, "%lld\t%u", static_cast<long long>(off), len);
  return hash_call(f, VOZO_CODE_HASH_BLOCK, text, out, olen);
}

int vozo_cli_hash_ranges(vozo_file* f, const std::vector<vozo_hash_range>& ranges, std::vector<vozo_hash_reply>* out,
                         int olen) {
  vozo_cli* c = f->cli;
  out->assign(ranges.size(), vozo_hash_reply{});
  if (!c->inflight.empty()) vozo_cli_settle(c);
  size_t sent = 0;
  for (const vozo_hash_range& r : ranges) {
    char text[64];
    snprintf(text, sizeof text, "%lld\t%u", static_cast<long long>(r.off), r.len);
    if (!c->inflight.empty() && !vozo_cli_may_send(c, 128, static_cast<size_t>(olen) + 64)) break;
    if (cli_file_ioctl2_send(c, f->fd, VOZO_CODE_HASH_BLOCK, text, olen) != VOZO_OK) break;
    ++sent;
  }
  for (size_t i = 0; i < sent && !c->inflight.empty(); ++i) {
    std::string_view reply;
    vozo_hash_reply& r = (*out)[i];
    r.status = cli_file_ioctl2_recv(c, &reply);
    if (r.status != VOZO_OK) continue;
    const size_t end = reply.find('\0');
    r.list.assign(reply.substr(0, end));
  }
  return static_cast<int>(sent);
}

int vozo_cli_hash_records(vozo_file* f, uint32_t count, std::string* out, int olen) {
  return hash_call(f, VOZO_CODE_HASH_RECORDS, std::to_string(count), out, olen);
}

int vozo_cli_hash_get2(vozo_file* f, std::string* out, int olen) {
  if (vozo_cli_need_ver(f->cli, kVerHashGet2) != 0) return -1;
  return hash_call(f, VOZO_CODE_HASH_GET2, std::string(), out, olen);
}

int vozo_cli_block_exchange(vozo_file* f, int code, const void* in, size_t in_len, void* out, size_t out_len) {
  vozo_cli* c = f->cli;
  if (code != VOZO_CODE_BLOCK_X1 && code != VOZO_CODE_BLOCK_X2) {
    ERRP_SET(&c->err, VERR_INVALID_PARAMETER, "block exchange code=%d", code);
    return -1;
  }
  const int olen = out_len > 0x7fffffff ? 0x7fffffff : static_cast<int>(out_len);
  std::string reply;
  if (finish(c, cli_file_ioctl2_data(c, f->fd, code, in, in_len, olen, &reply)) != 0) return -1;
  if (!reply.empty()) std::memcpy(out, reply.data(), reply.size());
  return static_cast<int>(reply.size());
}
