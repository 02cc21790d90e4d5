// File-system queries by path: statfs, stat and lstat. Every path is
// resolved beneath the served root (srv_root).
#include "liblog/log2.h"
#include "libqvsrv/srv_cmds.h"

namespace {

// Each handler follows the same path: take the path from the request, ask the session's root for
// the record, then answer with its fields or with an error. The record goes into a local before
// any reply is started, so a failed lookup sends an error and no half-filled success. Nothing is
// kept here between calls; the answer is built in the session's reply buffer.
constexpr const char* kTag = "vozo";

// The path attribute of a request, or null (answered) when it is missing.
const char* path_arg(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {{"path", BLOB_ATTR_STRING}};
  const blob_attr* tb[1];
  // On failure the caller must just return, since a second answer would follow the one already
  // given.
  if (!srv_args(s, kPolicy, 1, tb, body, len)) return nullptr;
  return blobmsg_get_string(tb[0]);
}

// Log and client get the same code, and the text is derived from it, so the two cannot disagree.
void reply_failure(srv_session* s, const char* op, const char* path, int code) {
  LOG2(LOG2_DBG, kTag, "%s [%s] from %s eno=%d\n", op, path, s->peer_addr.c_str(), code);
  srv_reply_err(s, code, verr2str(code));
}

}  // namespace

// The stat attributes, all of them: a client asking for the short set
// ignores the rest.
void srv_reply_stat(srv_session* s, const os_dirent& e) {
  // Call this only with a filled record: it answers success at once and has no error path.
  srv_reply_ok(s);
  blob_buf& r = s->reply;
  r.add_i32("type", e.type);
  r.add_i32("attrib_mode", static_cast<int32_t>(e.mode));
  // Ids travel as signed 32-bit values: 4294967294 is sent as -2, so the reader must convert back
  // to unsigned.
  r.add_i32("uid", static_cast<int32_t>(e.uid));
  r.add_i32("gid", static_cast<int32_t>(e.gid));
  r.add_i64("len", e.size);
  // Each time is split in two attributes: 1.5 s goes out as 1 here and 500000000 in the matching
  // _ns field.
  r.add_i64("time_access", e.atime.sec);
  r.add_i64("time_write", e.mtime.sec);
  r.add_i64("time_create", e.ctime.sec);
  r.add_i32("time_access_ns", static_cast<int32_t>(e.atime.nsec));
  r.add_i32("time_write_ns", static_cast<int32_t>(e.mtime.nsec));
  r.add_i32("time_create_ns", static_cast<int32_t>(e.ctime.nsec));
  r.add_i64("st_nlink", e.nlink);
  r.add_i64("st_dev", e.dev);
  r.add_i64("st_rdev", e.rdev);
  r.add_i64("st_ino", e.ino);
  r.add_i64("st_blksize", e.blksize);
  r.add_i64("st_blocks", e.blocks);
}

void srv_cmd_statfs(srv_session* s, const void* body, int len) {
  const char* path = path_arg(s, body, len);
  if (path == nullptr) return;
  os_statfs_rec fs;
  if (int rc = s->srv.root.statfs(path, &fs); rc != 0) return reply_failure(s, "statfs", path, rc);
  srv_reply_ok(s);
  s->reply.add_i32("flags", static_cast<int32_t>(fs.flags));
  s->reply.add_i32("name_len", static_cast<int32_t>(fs.name_max));
  s->reply.add_i64("avail_bytes", fs.avail_bytes);
  s->reply.add_i64("free_bytes", fs.free_bytes);
  s->reply.add_i64("total_bytes", fs.total_bytes);
  s->reply.add_string("fs_name", fs.fs_type);
  s->reply.add_string("vol_name", "");
}

void srv_cmd_stat(srv_session* s, const void* body, int len) {
  const char* path = path_arg(s, body, len);
  if (path == nullptr) return;
  os_dirent e;
  if (int rc = s->srv.root.stat(path, &e); rc != 0) return reply_failure(s, "stat", path, rc);
  srv_reply_stat(s, e);
}

void srv_cmd_lstat(srv_session* s, const void* body, int len) {
  const char* path = path_arg(s, body, len);
  if (path == nullptr) return;
  os_dirent e;
  // The only step that differs from srv_cmd_stat besides the logged name: by the POSIX meaning of
  // lstat, a final symbolic link is described itself, not its target.
  if (int rc = s->srv.root.lstat(path, &e); rc != 0) return reply_failure(s, "lstat", path, rc);
  srv_reply_stat(s, e);
}
