// Operations on an open remote file besides reading and writing: seek, set
// size, fstat, file times, file information; and the one-request write of
// a small file.
#include "libpal/err/check.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cli_file.h"
#include "libqvsd/vozo_cli_file_util.h"
#include "libqvsd/vozo_cli_stat.h"
#include "libqvsd/vozo_cmd.h"

namespace {

const blobmsg_policy kPlainAnswer[] = {{"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}};
// tb[2] below relies on "offset" being the third entry; the same holds for "len" in kLenAnswer.
const blobmsg_policy kSeekAnswer[] = {
    {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"offset", BLOB_ATTR_INT64}};
const blobmsg_policy kLenAnswer[] = {
    {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"len", BLOB_ATTR_INT32}};
const blobmsg_policy kInfoAnswer[] = {{"errno", BLOB_ATTR_INT32},     {"errno_str", BLOB_ATTR_STRING},
                                      {"type", BLOB_ATTR_INT32},      {"len", BLOB_ATTR_INT64},
                                      {"offset", BLOB_ATTR_INT64},    {"sector_bytes", BLOB_ATTR_INT32},
                                      {"info", BLOB_ATTR_STRING}};
// Longest info text handed to the caller, in bytes.
constexpr size_t kInfoMax = 127;

}  // namespace

// Moves the server's position and returns the new one, or -1. f->pos takes the offset the server
// answers rather than one worked out here, so SEEK_CUR and SEEK_END need no knowledge of the file
// size. On failure f->pos stays as it was.
int64_t vozo_cli_seek(vozo_file* f, int64_t off, int whence) {
  PL_CHK_ASSERT(f != nullptr, -1);
  blob_buf& b = vozo_cli_req(f->cli);
  b.add_i64("fd", f->fd);
  b.add_i64("offset", off);
  b.add_i64("mode", whence);
  const blob_attr* tb[3];
  int st = vozo_cli_call(f->cli, VOZO_CMD_SEEK, kSeekAnswer, 3, tb);
  if (st != VOZO_OK) return vozo_file_status(f, st);
  f->pos = blobmsg_get_i64(tb[2]);
  // Stores the success status, so an older error doesn't linger in the context; its result isn't
  // needed.
  vozo_file_status(f, st);
  return f->pos;
}

int vozo_cli_set_size(vozo_file* f, int64_t len) {
  PL_CHK_ASSERT(f != nullptr, -1);
  blob_buf& b = vozo_cli_req(f->cli);
  b.add_i64("fd", f->fd);
  b.add_i64("len", len);
  const blob_attr* tb[2];
  int st = vozo_cli_call(f->cli, VOZO_CMD_SET_SIZE, kPlainAnswer, 2, tb);
  if (st != VOZO_OK) return vozo_file_status(f, st);
  // A seek by 0 from the current position moves nothing but reads the server's position back into
  // f->pos. If it fails the result is -1, although the size has already been changed.
  return vozo_cli_seek(f, 0, SEEK_CUR) < 0 ? -1 : 0;
}

int vozo_cli_fstat(vozo_file* f, os_dirent* out) {
  PL_CHK_ASSERT(f != nullptr && out != nullptr, -1);
  vozo_cli* c = f->cli;
  vozo_cli_req(c).add_i64("fd", f->fd);
  // The request filled above is sent by cli_stat_get. The command and the flag after it both
  // follow has_v153, so they must be switched together.
  return cli_stat_get(c, c->has_v153 ? VOZO_CMD_FSTAT_NS : VOZO_CMD_FSTAT, c->has_v153, out);
}

// Sends all three times in one request; there is no way here to leave one out.
int vozo_cli_set_ftime(vozo_file* f, os_time atime, os_time mtime, os_time ctime) {
  PL_CHK_ASSERT(f != nullptr, -1);
  vozo_cli* c = f->cli;
  blob_buf& b = vozo_cli_req(c);
  b.add_i64("fd", f->fd);
  b.add_i64("time_access", atime.sec);
  b.add_i64("time_write", mtime.sec);
  b.add_i64("time_create", ctime.sec);
  // The nanosecond fields go only with the command that takes them. A time of 5 s and 500000000 ns
  // reaches an older server as 5 s.
  if (c->has_v153) {
    b.add_i32("time_access_ns", static_cast<int32_t>(atime.nsec));
    b.add_i32("time_write_ns", static_cast<int32_t>(mtime.nsec));
    b.add_i32("time_create_ns", static_cast<int32_t>(ctime.nsec));
  }
  const blob_attr* tb[2];
  return vozo_file_status(f, vozo_cli_call(c, c->has_v153 ? VOZO_CMD_SET_FTIME_NS : VOZO_CMD_SET_FTIME,
                                           kPlainAnswer, 2, tb));
}

// Fills *out only when the exchange succeeds; after -1 it keeps its former content.
int vozo_cli_file_info(vozo_file* f, vozo_file_info* out) {
  PL_CHK_ASSERT(f != nullptr && out != nullptr, -1);
  vozo_cli_req(f->cli).add_i64("fd", f->fd);
  const blob_attr* tb[7];
  int st = vozo_cli_call(f->cli, VOZO_CMD_FILE_INFO, kInfoAnswer, 7, tb);
  if (st == VOZO_OK) {
    // The wire types are signed, and the casts keep the bits: a type sent as -1 comes out as
    // 4294967295.
    out->type = static_cast<uint32_t>(blobmsg_get_i32(tb[2]));
    out->len = static_cast<uint64_t>(blobmsg_get_i64(tb[3]));
    out->offset = static_cast<uint64_t>(blobmsg_get_i64(tb[4]));
    out->sector_bytes = static_cast<uint32_t>(blobmsg_get_i32(tb[5]));
    out->info = blobmsg_get_string(tb[6]);
    if (out->info.size() > kInfoMax) out->info.resize(kInfoMax);
  }
  return vozo_file_status(f, st);
}

// Needs no open handle: path, name, flags and the packed data travel in a single request, with no
// splitting into blocks. Returns the server's count, which isn't compared with len, so a caller
// that needs the whole file written must check it; -1 on failure.
int64_t vozo_cli_write_small(vozo_cli* c, const std::string& path, const std::string& name, int32_t flags,
                             const void* data, int32_t len) {
  PL_CHK_ASSERT(c != nullptr && len >= 0 && (data != nullptr || len == 0), -1);
  blob_buf& b = vozo_cli_req(c);
  b.add_string("path", path);
  b.add_string("name", name);
  b.add_i32("flags", flags);
  b.add_i32("len", len);
  const size_t cap = zcomp_bound(static_cast<size_t>(len));
  uint8_t* out = b.binary_begin("data", cap);
  int packed = 0;
  if (len > 0) packed = out == nullptr ? -1 : zcomp_pack(&c->pack, data, len, out, static_cast<int>(cap));
  // Zero packed bytes are right only for empty input, which is sent with an empty "data"
  // attribute. For len > 0 a 0 or a negative result stops the call before sending.
  if (packed < 0 || (len > 0 && packed == 0)) {
    vozo_cli_set_last_error(c, VOZO_UNPACK_ERR);
    return -1;
  }
  b.binary_end(static_cast<size_t>(packed));
  const blob_attr* tb[3];
  int st = vozo_cli_call(c, VOZO_CMD_WRITE_SMALL, kLenAnswer, 3, tb);
  vozo_cli_set_last_error(c, st);
  return st == VOZO_OK ? blobmsg_get_i32(tb[2]) : -1;
}
