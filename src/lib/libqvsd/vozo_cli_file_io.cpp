// Reading and writing remote files block by block: blocks of the context's
// block size, positioned (29, 30) on servers with has_v164, else a seek and
// plain reads or writes (12, 13); every block packed with the context's
// codec; the one-shot time-outs of Windows servers before the first read
// and the first write. Positioned blocks travel pipelined: writes leave
// without waiting for their answers, within a window of bytes sized from
// the round trip and the rate the answers come back at, and a read of
// whole blocks asks for the next ones ahead (vozo_cli_settle reads what
// is left in flight).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/err/check.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cli_file.h"
#include "libqvsd/vozo_cli_file_util.h"
#include "libqvsd/vozo_cmd.h"

namespace {

constexpr const char* kTag = "sdcli";
// The bytes of blocks in flight: at least two blocks, at most 16 MiB.
constexpr int64_t kWindowMax = 16 << 20;
// The most a write answer carries (its three fields and their names).
constexpr size_t kWriteAnswerMax = 128;
// A read answer's fields beside the data.
constexpr size_t kReadAnswerHead = 128;

const blobmsg_policy kReadAnswer[] = {{"errno", BLOB_ATTR_INT32},
                                      {"errno_str", BLOB_ATTR_STRING},
                                      {"len", BLOB_ATTR_INT32},
                                      {"flags", BLOB_ATTR_INT32},
                                      {"data", BLOB_ATTR_BINARY}};
const blobmsg_policy kPlainAnswer[] = {{"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}};
const blobmsg_policy kWriteAnswer[] = {
    {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"len", BLOB_ATTR_INT32}};

// Counts `bytes` of block data answered towards the context's observed
// rate: one sample per round trip at the least. A flow that paused for
// longer than two round trips starts a new sample.
void note_flow(vozo_cli* c, int64_t bytes) {
  const int64_t now = os_clock_us();
  const int64_t rtt = std::max<int64_t>(c->rtt_us, 1000);
  if (c->flow_t0_us == 0 || now - c->flow_last_us > 2 * rtt) {
    c->flow_t0_us = now;
    c->flow_bytes = 0;
  }
  c->flow_last_us = now;
  c->flow_bytes += bytes;
  const int64_t span = now - c->flow_t0_us;
  if (span >= rtt) {
    c->rate_bps = c->flow_bytes * 1000000 / span;
    c->flow_t0_us = now;
    c->flow_bytes = 0;
  }
}

// A block read's request on the wire, not waiting for its answer.
int send_read(vozo_file* f, int want, int64_t off, vozo_inflight::kind_t kind) {
  vozo_cli* c = f->cli;
  blob_buf& b = vozo_cli_req(c);
  b.add_i64("fd", f->fd);
  b.add_i32("len", want);
  b.add_i64("offset", off);
  vozo_inflight w;
  w.kind = kind;
  w.answer_max = static_cast<size_t>(zcomp_bound(static_cast<size_t>(want))) + kReadAnswerHead;
  w.file = f;
  w.off = off;
  w.len = want;
  return vozo_cli_send(c, VOZO_CMD_PREAD, w);
}

// The answer of the oldest block read, unpacked into `dst` (room for the
// block's length). A status; *got the count.
int recv_read(vozo_cli* c, uint8_t* dst, int* got) {
  const blob_attr* tb[5];
  vozo_inflight w;
  int st = vozo_cli_recv(c, kReadAnswer, 5, tb, &w);
  if (st != VOZO_OK) return st;
  const int32_t plain = blobmsg_get_i32(tb[2]);
  const int packed = static_cast<int>(blobmsg_data_len(tb[4]));
  if (plain < 0 || plain > w.len) {
    LOG2(LOG2_ERR, kTag, "parse data error\n");
    return VOZO_NET_DATA_ERR;
  }
  if (plain > 0) {
    int r = zcomp_unpack(&c->pack, blobmsg_data(tb[4]), packed, dst, w.len);
    if (r != plain) {
      LOG2(LOG2_DBG, kTag, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", packed, w.len, r);
      return VOZO_UNPACK_ERR;
    }
  }
  note_flow(c, plain);
  *got = plain;
  return VOZO_OK;
}

// One block read at the current position into `dst` (at most `want`
// bytes), waiting for it. A status; *got the count.
int read_block(vozo_file* f, uint8_t* dst, int want, int* got) {
  vozo_cli* c = f->cli;
  blob_buf& b = vozo_cli_req(c);
  b.add_i64("fd", f->fd);
  b.add_i32("len", want);
  const blob_attr* tb[5];
  int st = vozo_cli_call(c, VOZO_CMD_READ, kReadAnswer, 5, tb);
  if (st != VOZO_OK) return st;
  const int32_t plain = blobmsg_get_i32(tb[2]);
  const int packed = static_cast<int>(blobmsg_data_len(tb[4]));
  if (plain < 0 || plain > want) {
    LOG2(LOG2_ERR, kTag, "parse data error\n");
    return VOZO_NET_DATA_ERR;
  }
  if (plain > 0) {
    int r = zcomp_unpack(&c->pack, blobmsg_data(tb[4]), packed, dst, want);
    if (r != plain) {
      LOG2(LOG2_DBG, kTag, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", packed, want, r);
      return VOZO_UNPACK_ERR;
    }
  }
  *got = plain;
  return VOZO_OK;
}

// Builds the request of one block write from `src` in c->req. A status.
int build_write(vozo_file* f, const uint8_t* src, int n, int64_t off, bool positioned) {
  vozo_cli* c = f->cli;
  blob_buf& b = vozo_cli_req(c);
  b.add_i64("fd", f->fd);
  b.add_i32("flags", 0);
  b.add_i32("len", n);
  if (positioned) b.add_i64("offset", off);
  const size_t cap = zcomp_bound(static_cast<size_t>(n));
  uint8_t* out = b.binary_begin("data", cap);
  int packed = 0;
  if (n > 0) {
    packed = out == nullptr ? -1 : zcomp_pack(&c->pack, src, n, out, static_cast<int>(cap));
    if (packed <= 0) {
      LOG2(LOG2_DBG, kTag, "sdcomp_pack len=%d ret=%d\n", n, packed);
      return VOZO_UNPACK_ERR;
    }
  }
  b.binary_end(static_cast<size_t>(packed));
  return VOZO_OK;
}

// Records a failed block write on its file; the first one counts.
void note_write_failure(vozo_file* f, int st, int64_t off) {
  if (f->wfail != VOZO_OK) return;
  vozo_cli_set_last_error(f->cli, st);
  f->wfail = st;
  f->wfail_off = off;
  errp_assign(&f->wfail_err, &f->cli->err);
  LOG2(LOG2_VERB, kTag, "write [%s] at %" PRId64 " failed: %s\n", f->path.c_str(), off, errp_str(&f->wfail_err));
}

// Reads the oldest answer in flight, whatever it is: a block write's
// outcome goes to its file, a read-ahead is dropped.
void settle_one(vozo_cli* c) {
  const vozo_inflight& next = c->inflight.front();
  if (next.kind == vozo_inflight::BLOCK_WRITE) {
    const blob_attr* tb[3];
    vozo_inflight w;
    int st = vozo_cli_recv(c, kWriteAnswer, 3, tb, &w);
    if (st == VOZO_OK) {
      const int32_t count = blobmsg_get_i32(tb[2]);
      note_flow(c, count);
      if (count != w.len) st = VOZO_DATA_LEN_ERR;
      if (count < 0 || count > w.len) st = VOZO_NET_DATA_ERR;
      if (st == VOZO_DATA_LEN_ERR) ERRP_SET(&c->chan.err, VERR_WRITE_ERROR, "short write");
    }
    if (st != VOZO_OK) note_write_failure(w.file, st, w.off);
    return;
  }
  if (next.kind == vozo_inflight::DEFERRED) {
    const size_t before = c->deferred.size();
    const blob_attr* tb[2];
    const int st = vozo_cli_recv(c, kPlainAnswer, 2, tb, nullptr);
    vozo_cli::deferred_result r;
    r.status = st;
    vozo_cli_set_last_error(c, st);
    errp_assign(&r.err, &c->err);
    // A lost connection has queued the outcomes of the requests behind
    // this one already: it goes before them.
    c->deferred.insert(c->deferred.begin() + static_cast<std::ptrdiff_t>(before), std::move(r));
    return;
  }
  const blob_attr* tb[5];
  vozo_cli_recv(c, kReadAnswer, 5, tb, nullptr);
}

// The write outcome recorded on `f`, as the context's error; 0 or -1.
int write_outcome(vozo_file* f) {
  if (f->wfail == VOZO_OK) return 0;
  vozo_cli* c = f->cli;
  ERRP_SET(&c->err, f->wfail_err.code, "%s (block at %" PRId64 ")", errp_str(&f->wfail_err), f->wfail_off);
  return -1;
}

// Positioned reads of [start, start + n): the read-aheads waiting for this
// range are taken, the rest asked for together. The count; *st the status.
int64_t read_pipelined(vozo_file* f, uint8_t* dst, int64_t n, int64_t start, int bs, int* st) {
  vozo_cli* c = f->cli;
  int64_t asked = 0;  // the range's bytes already asked for, oldest first
  size_t matched = 0;
  for (const vozo_inflight& w : c->inflight) {
    if (w.kind != vozo_inflight::READ_AHEAD || w.file != f || w.off != start + asked || asked + w.len > n) break;
    asked += w.len;
    ++matched;
  }
  // Anything else in flight before the range's own requests would take
  // their place: it is read and dropped first.
  if (asked < n && matched < c->inflight.size()) {
    vozo_cli_settle(c);
    asked = 0;
  }
  int64_t done = 0;
  *st = VOZO_OK;
  while (done < n) {
    while (asked < n) {
      const int want = static_cast<int>(std::min<int64_t>(n - asked, bs));
      if ((*st = send_read(f, want, start + asked, vozo_inflight::OTHER)) != VOZO_OK) return done;
      asked += want;
    }
    const int want = c->inflight.front().len;
    int got = 0;
    if ((*st = recv_read(c, dst + done, &got)) != VOZO_OK) {
      vozo_cli_settle(c);
      return done;
    }
    done += got;
    if (got < want) {
      vozo_cli_settle(c);  // past the end: the rest answers nothing
      break;
    }
  }
  return done;
}

// After a read of whole blocks, the blocks that follow it are asked for
// ahead: the next read at that offset finds them on the way.
void read_ahead(vozo_file* f, int64_t from, int bs) {
  vozo_cli* c = f->cli;
  const int64_t window = vozo_cli_write_window(c);
  int64_t ahead = 0;
  for (const vozo_inflight& w : c->inflight) ahead += w.len;
  int64_t at = from + ahead;
  const size_t answer = static_cast<size_t>(zcomp_bound(static_cast<size_t>(bs))) + kReadAnswerHead;
  while (ahead + bs <= window && vozo_cli_may_send(c, 64, answer)) {
    if (send_read(f, bs, at, vozo_inflight::READ_AHEAD) != VOZO_OK) return;
    at += bs;
    ahead += bs;
  }
}

// Positions the handle for a transfer at `off` (>= 0, or -1 for the current
// position). True when the offset travels with every block (29, 30).
int place(vozo_file* f, int64_t off, bool* positioned) {
  *positioned = off >= 0 && f->cli->has_v164;
  // With a negative offset nothing is sent and the transfer goes on from the current position.
  // Otherwise, on servers without has_v164, the seek also sets f->pos, from which the callers then
  // take their start.
  if (off < 0 || *positioned) return 0;
  return vozo_cli_seek(f, off, SEEK_SET) < 0 ? -1 : 0;
}

}  // namespace

int64_t vozo_cli_write_window(const vozo_cli* c) {
  const int64_t floor = 2 * int64_t{c->block_size > 0 ? c->block_size : 65536};
  // Twice the bytes the link moves in one round trip.
  const int64_t bdp = c->rate_bps * std::max<int64_t>(c->rtt_us, 1000) / 1000000;
  return std::clamp<int64_t>(2 * bdp, floor, std::max(floor, kWindowMax));
}

void vozo_cli_settle(vozo_cli* c) {
  while (!c->inflight.empty()) settle_one(c);
}

int64_t vozo_cli_read(vozo_file* f, void* buf, int64_t n, int64_t off) {
  PL_CHK_ASSERT(f != nullptr && (buf != nullptr || n == 0) && n >= 0, -1);
  vozo_cli* c = f->cli;
  if (f->read_timeout_pending) {
    int st = cli_file_ioctl(c, f->fd, VOZO_CODE_READ_TIMEOUT, std::to_string(c->read_timeout_ms - 1000));
    vozo_cli_set_last_error(c, st);
    if (st != VOZO_OK) {
      LOG2(LOG2_WARN, kTag, "warn: set_read_timeout %s\n", errp_str(&c->err));
      return -1;
    }
    f->read_timeout_pending = false;
  }
  bool positioned = false;
  if (place(f, off, &positioned) != 0) return -1;
  const int64_t start = positioned ? off : f->pos;
  const int bs = n > 0 ? vozo_cli_block_size(c) : 1;
  if (bs < 0) return -1;
  auto* dst = static_cast<uint8_t*>(buf);
  int64_t done = 0;
  if (positioned && n > 0) {
    int st = VOZO_OK;
    done = read_pipelined(f, dst, n, start, bs, &st);
    if (st != VOZO_OK) return vozo_file_status(f, st);
    f->pos = start + done;
    if (done == n && n >= bs) read_ahead(f, start + n, bs);
    vozo_cli_set_last_error(c, VOZO_OK);
    return done;
  }
  while (done < n) {
    const int want = static_cast<int>(std::min<int64_t>(n - done, bs));
    int got = 0;
    int st = read_block(f, dst + done, want, &got);
    if (st != VOZO_OK) return vozo_file_status(f, st);
    done += got;
    f->pos = start + done;
    if (got < want) break;
  }
  vozo_cli_set_last_error(c, VOZO_OK);
  return done;
}

int64_t vozo_cli_write(vozo_file* f, const void* buf, int64_t n, int64_t off) {
  PL_CHK_ASSERT(f != nullptr && (buf != nullptr || n == 0) && n >= 0, -1);
  vozo_cli* c = f->cli;
  if (f->write_timeout_pending) {
    int st = cli_file_ioctl(c, f->fd, VOZO_CODE_WRITE_TIMEOUT, std::to_string(c->write_timeout_ms));
    vozo_cli_set_last_error(c, st);
    if (st != VOZO_OK) LOG2(LOG2_WARN, kTag, "warn: set_write_timeout %s\n", errp_str(&c->err));
    f->write_timeout_pending = false;
  }
  bool positioned = false;
  if (place(f, off, &positioned) != 0) return -1;
  const int64_t start = positioned ? off : f->pos;
  const int bs = n > 0 ? vozo_cli_block_size(c) : 1;
  if (bs < 0) return -1;
  const auto* src = static_cast<const uint8_t*>(buf);
  // Answers of other kinds (read-aheads, another file's writes) first.
  const bool others = std::any_of(c->inflight.begin(), c->inflight.end(), [f](const vozo_inflight& w) {
    return w.kind != vozo_inflight::BLOCK_WRITE || w.file != f;
  });
  if (others) vozo_cli_settle(c);
  if (write_outcome(f) != 0) return -1;
  int64_t done = 0;
  if (positioned) {
    while (done < n) {
      const int len = static_cast<int>(std::min<int64_t>(n - done, bs));
      int st = build_write(f, src + done, len, start + done, positioned);
      if (st != VOZO_OK) return vozo_file_status(f, st);
      // Room in the window first: the oldest answers are read.
      const int64_t window = vozo_cli_write_window(c);
      while (!c->inflight.empty() &&
             (static_cast<int64_t>(c->inflight_req_bytes + c->req.len()) > window ||
              !vozo_cli_may_send(c, c->req.len() + 4, kWriteAnswerMax)))
        settle_one(c);
      if (write_outcome(f) != 0) return -1;
      vozo_inflight w;
      w.kind = vozo_inflight::BLOCK_WRITE;
      w.answer_max = kWriteAnswerMax;
      w.file = f;
      w.off = start + done;
      w.len = len;
      if ((st = vozo_cli_send(c, VOZO_CMD_PWRITE, w)) != VOZO_OK) return vozo_file_status(f, st);
      done += len;
      f->pos = start + done;
    }
    vozo_cli_set_last_error(c, VOZO_OK);
    return done;
  }
  while (done < n) {
    const int len = static_cast<int>(std::min<int64_t>(n - done, bs));
    int st = build_write(f, src + done, len, start + done, positioned);
    const blob_attr* tb[3];
    if (st == VOZO_OK) st = vozo_cli_call(c, VOZO_CMD_WRITE, kWriteAnswer, 3, tb);
    if (st != VOZO_OK) return vozo_file_status(f, st);
    const int32_t put = blobmsg_get_i32(tb[2]);
    if (put < 0 || put > len) {
      LOG2(LOG2_ERR, kTag, "parse data error\n");
      return vozo_file_status(f, VOZO_NET_DATA_ERR);
    }
    done += put;
    f->pos = start + done;
    if (put < len) break;
  }
  vozo_cli_set_last_error(c, VOZO_OK);
  return done;
}

int vozo_cli_file_flush(vozo_file* f) {
  vozo_cli* c = f->cli;
  const bool mine = std::any_of(c->inflight.begin(), c->inflight.end(),
                                [f](const vozo_inflight& w) { return w.file == f; });
  if (mine) vozo_cli_settle(c);
  return write_outcome(f);
}
