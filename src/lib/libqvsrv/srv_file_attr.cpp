// Inspecting and changing an open file: file information (19), fstat (21,
// 26) and file times (22, 27). For a stream the file holding it answers,
// with the stream's own length.
#include <sys/stat.h>

#include <cerrno>

#include "libqvsd/vozo_cmd.h"
#include "libqvsrv/srv_cmds.h"
#include "libqvsrv/srv_file_cmds.h"

namespace {

const blobmsg_policy kFdPolicy[] = {{"fd", BLOB_ATTR_INT64}};

// The open file's metadata (the temporary's while one is being written).
int stat_of(const srv_file* f, os_dirent* e) {
  if (os_ldirent_at(f->io_fd(), "", e) != 0) return os_verr_get(errno);
  e->name = f->path;
  if (f->is_stream()) {
    e->type = OS_TYPE_FILE;
    e->size = static_cast<int64_t>(f->value.size());
  }
  return 0;
}

}  // namespace

// 19 -> "type", "len", "offset", "sector_bytes", "info".
void srv_cmd_file_info(srv_session* s, const void* body, int len) {
  const blob_attr* tb[1];
  if (!srv_args(s, kFdPolicy, 1, tb, body, len)) return;
  srv_file* f = srv_file_arg(s, tb[0]);
  if (f == nullptr) return;
  os_dirent e;
  if (int rc = stat_of(f, &e); rc != 0) return srv_file_fail(s, "file info", f->path, rc);
  srv_reply_ok(s);
  s->reply.add_i32("type", e.type);
  s->reply.add_i64("len", e.size);
  s->reply.add_i64("offset", f->pos);
  s->reply.add_i32("sector_bytes", static_cast<int32_t>(e.blksize > 0 ? e.blksize : 512));
  s->reply.add_string("info", f->is_stream() ? "xattr" : "file");
}

// 21 and 26: the stat attributes of the open file.
void srv_cmd_fstat(srv_session* s, const void* body, int len) {
  const blob_attr* tb[1];
  if (!srv_args(s, kFdPolicy, 1, tb, body, len)) return;
  srv_file* f = srv_file_arg(s, tb[0]);
  if (f == nullptr) return;
  os_dirent e;
  if (int rc = stat_of(f, &e); rc != 0) return srv_file_fail(s, "fstat", f->path, rc);
  srv_reply_stat(s, e);
}

// 22 "fd", "time_access", "time_write", "time_create" (seconds); 27 adds
// their nanoseconds. The creation (change) time cannot be set and is
// ignored.
void srv_cmd_set_ftime(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {
      {"fd", BLOB_ATTR_INT64},         {"time_access", BLOB_ATTR_INT64},   {"time_write", BLOB_ATTR_INT64},
      {"time_create", BLOB_ATTR_INT64}, {"time_access_ns", BLOB_ATTR_INT32}, {"time_write_ns", BLOB_ATTR_INT32},
      {"time_create_ns", BLOB_ATTR_INT32}};
  const bool ns = s->ch.recv_cmd == VOZO_CMD_SET_FTIME_NS;
  const blob_attr* tb[7];
  if (!srv_args(s, kPolicy, ns ? 7 : 4, tb, body, len)) return;
  srv_file* f = srv_file_arg(s, tb[0]);
  if (f == nullptr) return;
  timespec ts[2];
  ts[0].tv_sec = blobmsg_get_i64(tb[1]);
  ts[1].tv_sec = blobmsg_get_i64(tb[2]);
  ts[0].tv_nsec = ns ? blobmsg_get_i32(tb[4]) : 0;
  ts[1].tv_nsec = ns ? blobmsg_get_i32(tb[5]) : 0;
  for (const timespec& t : ts) {
    if (t.tv_nsec < 0 || t.tv_nsec > 999999999) return srv_reply_err(s, VERR_INVALID_PARAMETER, "bad nanoseconds");
  }
  if (const int fd = f->write_fd(); fd < 0 || futimens(fd, ts) != 0)
    return srv_file_fail(s, "set times", f->path, os_verr_get(errno));
  srv_reply_ok(s);
}
