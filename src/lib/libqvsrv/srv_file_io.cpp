// Reading and writing open files: plain and positioned reads and writes
// (the data packed with the session's codec), seek, set size, the
// descriptor operation (a flush to disk) and the range operation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "liblog/log2.h"
#include "libpal/os/data_range.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsrv/srv_cmds.h"
#include "libqvsrv/srv_file_cmds.h"

namespace {

// Serves data requests against files the session already holds open. A handler parses its
// arguments, looks the file up by number and refuses bad values before it touches the file. Plain
// reads and writes start at f->pos, positioned ones at the client's offset, and both leave f->pos
// just after the bytes moved. A stream lives in f->value, so these commands change memory only and
// the attribute is set when the file is closed. The low-level helpers report failure through
// errno, which the handlers must turn into a verr code before another call can overwrite it.
constexpr const char* kTag = "vozo";

// Range operation types.
enum { kRangePunch = 0, kRangeAllocate = 1 };

// The one plain-data buffer of the session, reused by reads and writes. It grows but is not shrunk
// here, and old bytes stay in it, so a caller may use only the part it has just filled. A later
// call may move the storage: do not keep the pointer across requests.
uint8_t* block_buf(srv_session* s, size_t n) {
  std::vector<uint8_t>& b = s->files.buf;
  if (b.size() < n) b.resize(n);
  return b.data();
}

// Reads up to `n` bytes at `off` (short only at the end of the file).
ssize_t read_at(srv_file* f, uint8_t* buf, size_t n, int64_t off) {
  if (f->is_stream()) {
    const auto size = static_cast<int64_t>(f->value.size());
    // Must come before the subtraction below, which would go negative and turn into a huge size_t.
    // With 100 bytes held, a read of 20 at 90 copies 10, and one at 100 or beyond gives 0.
    if (off >= size) return 0;
    const size_t k = std::min<size_t>(n, static_cast<size_t>(size - off));
    memcpy(buf, f->value.data() + off, k);
    return static_cast<ssize_t>(k);
  }
  // pread may return less than asked before the end of the file, so it is repeated until the block
  // is full or 0 marks the end. An error after some progress fails the whole read.
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(f->io_fd(), buf + done, n - done, off + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// Writes all `n` bytes at `off` to `fd`: 0, or -1 with errno set.
int pwrite_all(int fd, const uint8_t* buf, size_t n, int64_t off) {
  // A short write continues where it stopped. On an error the bytes already written stay in the
  // file, and the caller leaves f->pos unmoved.
  size_t done = 0;
  while (done < n) {
    ssize_t r = pwrite(fd, buf + done, n - done, off + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    done += static_cast<size_t>(r);
  }
  return 0;
}

// Writes all `n` bytes at `off`.
ssize_t write_at(srv_file* f, const uint8_t* buf, size_t n, int64_t off) {
  if (f->is_stream()) {
    // The limit is on where the write ends, not on its length: 10 bytes at 65530 end at 65540,
    // above 65536, and fail with E2BIG.
    const size_t end = static_cast<size_t>(off) + n;
    if (end > (64u << 10)) {
      errno = E2BIG;
      return -1;
    }
    // Growing fills the gap with zeros: 2 bytes written at 10 into a 4-byte value make it 12 long,
    // with bytes 4 to 9 zero.
    if (f->value.size() < end) f->value.resize(end);
    memcpy(f->value.data() + off, buf, n);
    return static_cast<ssize_t>(n);
  }
  // Asked for only when there is something to change, since a repair's temporary may not exist
  // until its first change. This step can therefore fail by itself, with the reason in errno.
  const int fd = f->write_fd();
  if (fd < 0) return -1;
  // Sparse mode: zeros take no room, in a new file and in a repair's clone.
  const int rc = f->sparse ? os_pwrite_holes_past_end(fd, buf, n, off) : pwrite_all(fd, buf, n, off);
  return rc == 0 ? static_cast<ssize_t>(n) : -1;
}

int64_t file_size(const srv_file* f) {
  if (f->is_stream()) return static_cast<int64_t>(f->value.size());
  struct stat sb {};
  return fstat(f->io_fd(), &sb) == 0 ? sb.st_size : -1;
}

}  // namespace

srv_file* srv_file_arg(srv_session* s, const blob_attr* a) {
  srv_file* f = s->files.get(blobmsg_get_i64(a));
  if (f == nullptr) srv_reply_err(s, VERR_INVALID_HANDLE, "invalid handle");
  return f;
}

zcomp_ctx* srv_file_codec(srv_session* s) {
  // A null codec means none was selected yet. The name is filled in first because zcomp_open is
  // given nothing but this structure.
  if (s->codec.codec == nullptr) {
    strcpy(s->codec.name, "none");
    zcomp_open(&s->codec);
  }
  return &s->codec;
}

void srv_file_fail(srv_session* s, const char* op, const std::string& path, int code) {
  LOG2(LOG2_DBG, kTag, "%s [%s] from %s eno=%d\n", op, path.c_str(), s->peer_addr.c_str(), code);
  srv_reply_err(s, code, verr2str(code));
}

// 12 "fd", "len"; 29 adds "offset". Answers "len" (plain), "flags", "data"
// (packed).
void srv_cmd_read(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {{"fd", BLOB_ATTR_INT64}, {"len", BLOB_ATTR_INT32}, {"offset", BLOB_ATTR_INT64}};
  // Without this flag the offset attribute is left out of the parse, so tb[2] may be read only
  // when it is set.
  const bool positioned = s->ch.recv_cmd == VOZO_CMD_PREAD;
  const blob_attr* tb[3];
  if (!srv_args(s, kPolicy, positioned ? 3 : 2, tb, body, len)) return;
  srv_file* f = srv_file_arg(s, tb[0]);
  if (f == nullptr) return;
  const int32_t want = blobmsg_get_i32(tb[1]);
  const int64_t off = positioned ? blobmsg_get_i64(tb[2]) : f->pos;
  // Checked before the length sizes the buffer. Zero is accepted and answers an empty block.
  if (want < 0 || want > SRV_FILE_BLOCK_MAX) return srv_reply_err(s, VERR_INVALID_PARAMETER, "read length out of range");
  if (off < 0) return srv_reply_err(s, VERR_INVALID_PARAMETER, "negative offset");
  uint8_t* buf = block_buf(s, static_cast<size_t>(want));
  const ssize_t n = read_at(f, buf, static_cast<size_t>(want), off);
  if (n < 0) return srv_file_fail(s, "read", f->path, os_verr_get(errno));
  // Moves by what was read, not by what was asked, so a plain read at the end leaves the position
  // where it was.
  f->pos = off + n;
  srv_reply_ok(s);
  s->reply.add_i32("len", static_cast<int32_t>(n));
  s->reply.add_i32("flags", 0);
  // Packs straight into the reply: room for the codec's worst case is reserved first, and
  // binary_end then records the size really used. An empty read skips the codec, so a packed size
  // of 0 is an error only when there were bytes to pack.
  const size_t cap = zcomp_bound(static_cast<size_t>(n));
  uint8_t* out = s->reply.binary_begin("data", cap);
  int packed = n == 0 ? 0 : zcomp_pack(srv_file_codec(s), buf, static_cast<int>(n), out, static_cast<int>(cap));
  if (out == nullptr || packed < 0 || (n > 0 && packed == 0)) {
    return srv_reply_err(s, VERR_GENERAL_FAILURE, "pack failed");
  }
  s->reply.binary_end(static_cast<size_t>(packed));
}

// 13 "fd", "flags", "len", "data" (packed); 30 adds "offset". Answers "len".
void srv_cmd_write(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {{"fd", BLOB_ATTR_INT64},   {"flags", BLOB_ATTR_INT32},
                                           {"len", BLOB_ATTR_INT32},  {"data", BLOB_ATTR_BINARY},
                                           {"offset", BLOB_ATTR_INT64}};
  const bool positioned = s->ch.recv_cmd == VOZO_CMD_PWRITE;
  const blob_attr* tb[5];
  if (!srv_args(s, kPolicy, positioned ? 5 : 4, tb, body, len)) return;
  srv_file* f = srv_file_arg(s, tb[0]);
  if (f == nullptr) return;
  if (!f->writable) return srv_reply_err(s, VERR_ACCESS_DENIED, "file not open for writing");
  const int32_t plain = blobmsg_get_i32(tb[2]);
  const int64_t off = positioned ? blobmsg_get_i64(tb[4]) : f->pos;
  if (plain < 0 || plain > SRV_FILE_BLOCK_MAX) return srv_reply_err(s, VERR_INVALID_PARAMETER, "write length out of range");
  // The length is already known to be non-negative, so the subtraction cannot overflow, and off +
  // n stays within int64_t further down.
  if (off < 0 || off > std::numeric_limits<int64_t>::max() - plain)
    return srv_reply_err(s, VERR_INVALID_PARAMETER, "offset out of range");
  uint8_t* buf = block_buf(s, static_cast<size_t>(plain));
  const size_t packed = blobmsg_data_len(tb[3]);
  if (plain > 0) {
    // The client's plain length is both the room given to the codec and the exact size expected
    // back. Any other result is refused before write_at runs, leaving file and position as they
    // were.
    int n = zcomp_unpack(srv_file_codec(s), blobmsg_data(tb[3]), static_cast<int>(packed), buf, plain);
    if (n != plain) {
      LOG2(LOG2_DBG, kTag, "%s write [%s]: unpack %zu bytes gave %d, not %d\n", s->peer_addr.c_str(),
           f->path.c_str(), packed, n, plain);
      return srv_reply_err(s, VERR_INVALID_PARAMETER, "unpack data error");
    }
  }
  const ssize_t n = write_at(f, buf, static_cast<size_t>(plain), off);
  if (n < 0) return srv_file_fail(s, "write", f->path, os_verr_get(errno));
  f->pos = off + n;
  srv_reply_ok(s);
  s->reply.add_i32("len", static_cast<int32_t>(n));
}

// 15 "fd", "offset", "mode" (0 set, 1 current, 2 end) -> "offset".
void srv_cmd_seek(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {{"fd", BLOB_ATTR_INT64}, {"offset", BLOB_ATTR_INT64}, {"mode", BLOB_ATTR_INT64}};
  const blob_attr* tb[3];
  if (!srv_args(s, kPolicy, 3, tb, body, len)) return;
  srv_file* f = srv_file_arg(s, tb[0]);
  if (f == nullptr) return;
  const int64_t off = blobmsg_get_i64(tb[1]);
  int64_t base = 0;
  switch (blobmsg_get_i64(tb[2])) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = f->pos; break;
    case SEEK_END:
      base = file_size(f);
      if (base < 0) return srv_file_fail(s, "seek", f->path, os_verr_get(errno));
      break;
    default: return srv_reply_err(s, VERR_INVALID_PARAMETER, "unknown seek mode");
  }
  int64_t pos = 0;
  // In a 100-byte file, mode 2 with offset -10 gives 90, while -101 gives -1 and is refused with
  // the position unchanged. A position past the end is allowed; a read there returns no bytes.
  if (__builtin_add_overflow(base, off, &pos) || pos < 0) return srv_reply_err(s, VERR_INVALID_PARAMETER, "seek out of range");
  f->pos = pos;
  srv_reply_ok(s);
  s->reply.add_i64("offset", pos);
}

// 16 "fd", "len".
void srv_cmd_set_size(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {{"fd", BLOB_ATTR_INT64}, {"len", BLOB_ATTR_INT64}};
  const blob_attr* tb[2];
  if (!srv_args(s, kPolicy, 2, tb, body, len)) return;
  srv_file* f = srv_file_arg(s, tb[0]);
  if (f == nullptr) return;
  const int64_t size = blobmsg_get_i64(tb[1]);
  if (!f->writable) return srv_reply_err(s, VERR_ACCESS_DENIED, "file not open for writing");
  if (size < 0) return srv_reply_err(s, VERR_INVALID_PARAMETER, "negative size");
  // A stream has the same 64 KiB limit as in write_at, and growth adds zeros. In either kind of
  // file f->pos stays put, even when it now lies past the end.
  if (f->is_stream()) {
    if (size > (64 << 10)) return srv_reply_err(s, VERR_INVALID_PARAMETER, "attribute too large");
    f->value.resize(static_cast<size_t>(size));
  } else if (const int fd = f->write_fd(); fd < 0 || ftruncate(fd, size) != 0) {
    return srv_file_fail(s, "set size", f->path, os_verr_get(errno));
  }
  srv_reply_ok(s);
}

// 14 "fd": the file's data is flushed to disk (nothing to do for a reader
// or a stream).
void srv_cmd_fd_op(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {{"fd", BLOB_ATTR_INT64}};
  const blob_attr* tb[1];
  if (!srv_args(s, kPolicy, 1, tb, body, len)) return;
  srv_file* f = srv_file_arg(s, tb[0]);
  if (f == nullptr) return;
  // Uses io_fd, not write_fd, as a flush changes nothing and needs no temporary made for it.
  if (f->writable && !f->is_stream() && fsync(f->io_fd()) != 0)
    return srv_file_fail(s, "fsync", f->path, os_verr_get(errno));
  srv_reply_ok(s);
}

// 23 "fd", "type", "offset", "len": type 0 punches a hole (the range reads
// as zeros, the size stays), type 1 allocates the range.
void srv_cmd_range_op(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {
      {"fd", BLOB_ATTR_INT64}, {"type", BLOB_ATTR_INT32}, {"offset", BLOB_ATTR_INT64}, {"len", BLOB_ATTR_INT64}};
  const blob_attr* tb[4];
  if (!srv_args(s, kPolicy, 4, tb, body, len)) return;
  srv_file* f = srv_file_arg(s, tb[0]);
  if (f == nullptr) return;
  const int32_t type = blobmsg_get_i32(tb[1]);
  const int64_t off = blobmsg_get_i64(tb[2]), n = blobmsg_get_i64(tb[3]);
  int64_t end = 0;
  if (!f->writable || f->is_stream()) return srv_reply_err(s, VERR_ACCESS_DENIED, "file not open for writing");
  // The sum is computed only to detect overflow; an empty range is refused too.
  if (off < 0 || n <= 0 || __builtin_add_overflow(off, n, &end))
    return srv_reply_err(s, VERR_INVALID_PARAMETER, "range out of range");
  // Mode 0 allocates and may enlarge the file: 50 bytes at 200 in a 100-byte file make it 250
  // long. Linux accepts a hole punch only together with the keep-size flag.
  int mode = 0;
  if (type == kRangePunch)
    mode = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
  else if (type != kRangeAllocate)
    return srv_reply_err(s, VERR_NOT_SUPPORTED, "unknown range operation");
  if (const int fd = f->write_fd(); fd < 0 || fallocate(fd, mode, off, n) != 0)
    return srv_file_fail(s, "range", f->path, os_verr_get(errno));
  srv_reply_ok(s);
}
