// Reading and writing remote files block by block: blocks of the context's
// block size, positioned (29, 30) on servers with has_v164, else a seek and
// plain reads or writes (12, 13); every block packed with the context's
// codec; the one-shot time-outs of Windows servers before the first read
// and the first write.
#include <algorithm>
#include <cstdio>
#include <string>

#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cli_file.h"
#include "libqvsd/vozo_cli_file_util.h"
#include "libqvsd/vozo_cmd.h"

namespace {

constexpr const char* kTag = "sdcli";

// The order of the entries fixes the indexes used after the call: tb[2] is "len" and tb[4] is
// "data". The table, the count given to vozo_cli_call and the size of tb must change together.
const blobmsg_policy kReadAnswer[] = {{"errno", BLOB_ATTR_INT32},
                                      {"errno_str", BLOB_ATTR_STRING},
                                      {"len", BLOB_ATTR_INT32},
                                      {"flags", BLOB_ATTR_INT32},
                                      {"data", BLOB_ATTR_BINARY}};
const blobmsg_policy kWriteAnswer[] = {
    {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"len", BLOB_ATTR_INT32}};

// One block read into `dst` (at most `want` bytes). A status; *got the count.
int read_block(vozo_file* f, uint8_t* dst, int want, int64_t off, bool positioned, int* got) {
  vozo_cli* c = f->cli;
  blob_buf& b = vozo_cli_req(c);
  b.add_i64("fd", f->fd);
  b.add_i32("len", want);
  if (positioned) b.add_i64("offset", off);
  const blob_attr* tb[5];
  int st = vozo_cli_call(c, positioned ? VOZO_CMD_PREAD : VOZO_CMD_READ, kReadAnswer, 5, tb);
  if (st != VOZO_OK) return st;
  // "len" counts the bytes after unpacking, while the length of the "data" attribute is the packed
  // size; the two normally differ.
  const int32_t plain = blobmsg_get_i32(tb[2]);
  const int packed = static_cast<int>(blobmsg_data_len(tb[4]));
  // The server's count is checked before unpacking, so a reply can't claim more than dst has room
  // for. *got is left unset on each error return.
  if (plain < 0 || plain > want) {
    LOG2(LOG2_ERR, kTag, "parse data error\n");
    return VOZO_NET_DATA_ERR;
  }
  // A count of 0 skips the codec and is still a success: *got becomes 0, which vozo_cli_read takes
  // as the end of the data.
  if (plain > 0) {
    // The unpacked size must equal the announced one exactly; a shorter result is an error too,
    // not a short read.
    int r = zcomp_unpack(&c->pack, blobmsg_data(tb[4]), packed, dst, want);
    if (r != plain) {
      LOG2(LOG2_DBG, kTag, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", packed, want, r);
      return VOZO_UNPACK_ERR;
    }
  }
  *got = plain;
  return VOZO_OK;
}

// One block written from `src`. A status; *put the server's count.
int write_block(vozo_file* f, const uint8_t* src, int n, int64_t off, bool positioned, int* put) {
  vozo_cli* c = f->cli;
  blob_buf& b = vozo_cli_req(c);
  b.add_i64("fd", f->fd);
  b.add_i32("flags", 0);
  b.add_i32("len", n);
  if (positioned) b.add_i64("offset", off);
  // Packing goes straight into the request: binary_begin reserves the codec's worst case for n
  // bytes, and binary_end then cuts the attribute to the bytes really used.
  const size_t cap = zcomp_bound(static_cast<size_t>(n));
  uint8_t* out = b.binary_begin("data", cap);
  int packed = 0;
  if (n > 0) {
    // A failed reservation is turned into -1, so it leaves by the same path as a codec failure,
    // before anything is sent.
    packed = out == nullptr ? -1 : zcomp_pack(&c->pack, src, n, out, static_cast<int>(cap));
    if (packed <= 0) {
      LOG2(LOG2_DBG, kTag, "sdcomp_pack len=%d ret=%d\n", n, packed);
      return VOZO_UNPACK_ERR;
    }
  }
  b.binary_end(static_cast<size_t>(packed));
  const blob_attr* tb[3];
  int st = vozo_cli_call(c, positioned ? VOZO_CMD_PWRITE : VOZO_CMD_WRITE, kWriteAnswer, 3, tb);
  if (st != VOZO_OK) return st;
  // The answer counts plain bytes, not packed ones. Fewer than n is accepted here and ends the
  // loop in vozo_cli_write.
  const int32_t count = blobmsg_get_i32(tb[2]);
  if (count < 0 || count > n) {
    LOG2(LOG2_ERR, kTag, "parse data error\n");
    return VOZO_NET_DATA_ERR;
  }
  *put = count;
  return VOZO_OK;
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

// Returns the bytes read, fewer than n when the server gives a short block, or -1. If a later
// block fails the result is -1, although buf already holds the earlier blocks and f->pos has moved
// past them.
int64_t vozo_cli_read(vozo_file* f, void* buf, int64_t n, int64_t off) {
  PL_CHK_ASSERT(f != nullptr && (buf != nullptr || n == 0) && n >= 0, -1);
  vozo_cli* c = f->cli;
  // Sent once per handle, as the flag is cleared only after success. A refusal fails the read and
  // leaves the flag set, so the next read tries again. The server gets one second less than the
  // context's own limit: 30000 ms is sent as "29000".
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
  // An empty transfer needs no block size, so none is asked for; the 1 only passes the check
  // below. The seek in place() may still have taken place.
  const int bs = n > 0 ? vozo_cli_block_size(c) : 1;
  if (bs < 0) return -1;
  auto* dst = static_cast<uint8_t*>(buf);
  int64_t done = 0;
  while (done < n) {
    // With n = 10 and a block size of 4 the loop asks for 4, 4 and 2 bytes. The minimum never
    // exceeds bs, so the cast to int loses nothing.
    const int want = static_cast<int>(std::min<int64_t>(n - done, bs));
    int got = 0;
    int st = read_block(f, dst + done, want, start + done, positioned, &got);
    if (st != VOZO_OK) return vozo_file_status(f, st);
    done += got;
    // The position moves after each block, so after a failure it still tells how far the transfer
    // came.
    f->pos = start + done;
    // A short block ends the loop without an error, and the caller sees it from the smaller count.
    if (got < want) break;
  }
  vozo_cli_set_last_error(c, VOZO_OK);
  return done;
}

// Mirrors vozo_cli_read: blocks in order, a short count ends the loop, and a failed block gives -1
// even when earlier blocks were already written on the server.
int64_t vozo_cli_write(vozo_file* f, const void* buf, int64_t n, int64_t off) {
  PL_CHK_ASSERT(f != nullptr && (buf != nullptr || n == 0) && n >= 0, -1);
  vozo_cli* c = f->cli;
  if (f->write_timeout_pending) {
    int st = cli_file_ioctl(c, f->fd, VOZO_CODE_WRITE_TIMEOUT, std::to_string(c->write_timeout_ms));
    vozo_cli_set_last_error(c, st);
    // Unlike before a read, a refused time-out is only logged here. The flag is cleared in either
    // case, so the write goes on and the request isn't repeated.
    if (st != VOZO_OK) LOG2(LOG2_WARN, kTag, "warn: set_write_timeout %s\n", errp_str(&c->err));
    f->write_timeout_pending = false;
  }
  bool positioned = false;
  if (place(f, off, &positioned) != 0) return -1;
  const int64_t start = positioned ? off : f->pos;
  const int bs = n > 0 ? vozo_cli_block_size(c) : 1;
  if (bs < 0) return -1;
  const auto* src = static_cast<const uint8_t*>(buf);
  int64_t done = 0;
  while (done < n) {
    const int len = static_cast<int>(std::min<int64_t>(n - done, bs));
    int put = 0;
    int st = write_block(f, src + done, len, start + done, positioned, &put);
    if (st != VOZO_OK) return vozo_file_status(f, st);
    done += put;
    f->pos = start + done;
    if (put < len) break;
  }
  // Reached after a full or a short write; it replaces a time-out error stored above, so success
  // leaves VOZO_OK behind.
  vozo_cli_set_last_error(c, VOZO_OK);
  return done;
}
