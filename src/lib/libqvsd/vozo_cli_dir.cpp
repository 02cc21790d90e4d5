// The classic directory handle (binary commands 41..45): one directory read
// as blocks of packed entry lines, ended by an empty line.
#include "libqvsd/vozo_cli_dir.h"

#include <algorithm>

#include "liblog/log2.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsd/vozo_stat_line.h"

namespace {

constexpr const char* kTag = "sdcli";

const blobmsg_policy kOpenAnswer[] = {
    {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"fd", BLOB_ATTR_INT64}};
// "len" is parsed but not read; the length of a block is what zcomp_unpack returns for "data", in
// tb[3].
const blobmsg_policy kReadAnswer[] = {
    {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"len", BLOB_ATTR_INT32}, {"data", BLOB_ATTR_BINARY}};
const blobmsg_policy kPlainAnswer[] = {{"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}};

int finish(vozo_cli* c, int st) {
  vozo_cli_set_last_error(c, st);
  return st == VOZO_OK ? 0 : -1;
}

// Fetches the next block of entry lines into d->buf. 0 or -1.
int refill(vozo_dir* d) {
  vozo_cli* c = d->cli;
  // The size must be known before the request is started, because measuring it would overwrite
  // c->req.
  const int bs = vozo_cli_block_size(c);
  if (bs < 0) return -1;
  blob_buf& b = vozo_cli_req(c);
  b.add_i64("fd", d->fd);
  b.add_i32("len", bs);
  const blob_attr* tb[4];
  // vozo_cli_readdir picks the line form by the same has_v153, so the command and the parser must
  // change together.
  int st = vozo_cli_call(c, c->has_v153 ? VOZO_CMD_READDIR_NS : VOZO_CMD_READDIR, kReadAnswer, 4, tb);
  if (st != VOZO_OK) {
    if (st == VOZO_SRV_ERR) {
      LOG2(LOG2_VERB, kTag, "ctx->last_error=%d\n", c->last_error);
    } else {
      // A broken exchange leaves the stream in an unknown state: drop the
      // connection so that the caller reconnects from a clean one.
      net_close(&c->conn);
    }
    return finish(c, st);
  }
  // The buffer first gets the full size asked for, as room to unpack, and is then cut to the real
  // length: bs 65536 with 300 bytes unpacked leaves 300.
  d->buf.resize(static_cast<size_t>(bs));
  const int pack_len = static_cast<int>(blobmsg_data_len(tb[3]));
  int n = zcomp_unpack(&c->pack, blobmsg_data(tb[3]), pack_len, d->buf.data(), bs);
  if (n < 0) {
    LOG2(LOG2_ERR, kTag, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", pack_len, bs, n);
    d->buf.clear();
    return finish(c, VOZO_UNPACK_ERR);
  }
  d->buf.resize(static_cast<size_t>(n));
  d->cursor = 0;
  // Cleared only after success, so after a failed fetch the next read asks the server again.
  d->refill = false;
  return 0;
}

}  // namespace

vozo_dir* vozo_cli_opendir(vozo_cli* c, const std::string& path, const std::string& pattern, int32_t flag) {
  if (flag != 0 && !c->has_v185) {
    finish(c, VOZO_UNSUPPORTED);
    return nullptr;
  }
  blob_buf& b = vozo_cli_req(c);
  b.add_string("path", path);
  b.add_string("pattern", pattern);
  // The field belongs to the newer command only. An older server gets neither, and the check above
  // has made sure that no flag is lost by that.
  if (c->has_v185) b.add_i32("flag", flag);
  const blob_attr* tb[3];
  int st = vozo_cli_call(c, c->has_v185 ? VOZO_CMD_OPENDIR2 : VOZO_CMD_OPENDIR, kOpenAnswer, 3, tb);
  if (st == VOZO_NET_DATA_ERR) LOG2(LOG2_ERR, kTag, "[%s] error: parse data\n", path.c_str());
  if (finish(c, st) != 0) return nullptr;
  auto d = std::make_unique<vozo_dir>();
  d->cli = c;
  d->fd = blobmsg_get_i64(tb[2]);
  c->dirs.push_back(std::move(d));
  // The context owns the handle. The pointer stays good while the list grows, because the list
  // holds pointers and not the handles themselves.
  return c->dirs.back().get();
}

const os_dirent* vozo_cli_readdir(vozo_dir* d) {
  vozo_cli* c = d->cli;
  if (d->refill && refill(d) != 0) return nullptr;
  const std::string& buf = d->buf;
  size_t nl = buf.find('\n', d->cursor);
  // A line may not run on into the next block, so a block without a further newline, even an empty
  // one, is a data error.
  if (nl == std::string::npos) {
    LOG2(LOG2_ERR, kTag, "error: info=[%s]\n", buf.c_str() + std::min(d->cursor, buf.size()));
    finish(c, VOZO_NET_DATA_ERR);
    return nullptr;
  }
  // The cursor stays on the empty line, so further reads give the end again without a request.
  if (nl == d->cursor) {  // the empty line: the end of the directory
    finish(c, VOZO_OK);
    return nullptr;
  }
  const std::string_view line = std::string_view(buf).substr(d->cursor, nl - d->cursor);
  const bool ns = c->has_v153;
  // A line with fewer than 18 fields in the long form, or 9 in the short one, is rejected.
  if (vozo_stat_line_parse(line, ns ? vozo_stat_form::long_form : vozo_stat_form::short_form, false, &d->ent) <
      (ns ? 18 : 9)) {
    LOG2(LOG2_ERR, kTag, "error: info=[%s]\n", std::string(line).c_str());
    finish(c, VOZO_NET_DATA_ERR);
    return nullptr;
  }
  d->cursor = nl + 1;
  // With "a\nb\n" the cursor goes to 2, then 4, which is the size. The fetch waits for the next
  // read, so its failure cannot spoil the entry returned now.
  if (d->cursor >= buf.size()) d->refill = true;
  ++d->count;
  finish(c, VOZO_OK);
  // The record lies in the handle and is overwritten by the next read; copy what must last longer.
  return &d->ent;
}

int vozo_cli_closedir(vozo_dir* d) {
  if (d == nullptr) return -1;
  vozo_cli* c = d->cli;
  vozo_cli_req(c).add_i64("fd", d->fd);
  const blob_attr* tb[2];
  int st = vozo_cli_call(c, VOZO_CMD_CLOSEDIR, kPlainAnswer, 2, tb);
  // The handle is freed whatever the server answered, so d must not be used after this, nor the
  // close retried.
  auto it = std::find_if(c->dirs.begin(), c->dirs.end(), [d](const auto& p) { return p.get() == d; });
  if (it != c->dirs.end()) c->dirs.erase(it);
  return finish(c, st);
}
