// Ending the use of an open file: close (11), the text commands on an open
// file (10039 metadata, 10043 metadata then close, 10100/10105 time-outs),
// and what a close does: a written stream's value is set; a temporary is
// put in place only by 10043, every other end removes it.
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "liblog/log2.h"
#include "libpal/os/entry.h"
#include "libpal/tframe/sep_val.h"
#include "libpal/vfile/os_xattr.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsrv/srv_cmds.h"
#include "libqvsrv/srv_file_cmds.h"

namespace {

constexpr const char* kTag = "vozo";

// "type\tmode\tattrib\tctime\tmtime\tatime\tuid\tgid" (numbers in hex
// except type, uid and gid).
bool parse_meta(const std::string& text, os_stat_attr* m) {
  int32_t type = 0;
  uint64_t ct = 0, mt = 0, at = 0;
  if (str_scanf_sep_val_copy(text.c_str(), "\t", 0, "int|x32|x32|x64|x64|x64|u32|u32", &type, &m->mode, &m->attrib,
                             &ct, &mt, &at, &m->uid, &m->gid) != 8)
    return false;
  m->type = static_cast<uint32_t>(type);
  m->ctime = static_cast<int64_t>(ct);
  m->mtime = static_cast<int64_t>(mt);
  m->atime = static_cast<int64_t>(at);
  return true;
}

// Owner (when the daemon may give files away), mode and times of the open
// file. A stream has no metadata of its own: nothing is applied.
int apply_meta(srv_file* f, const os_stat_attr& m) {
  if (f->is_stream()) return 0;
  uint32_t what = OS_META_MODE | OS_META_TIMES;
  if (geteuid() == 0) what |= OS_META_OWNER;
  os_meta_at at;
  at.fd = f->io_fd();
  if (os_meta_apply(at, m, what, f->path.c_str()) != 0) return os_verr_get(errno);
  return 0;
}

// Sets a written stream's value. 0 or a verr code.
int finish_stream(srv_file* f) {
  if (!f->is_stream() || !f->writable) return 0;
  if (fsetxattr(f->fd.get(), f->xattr.c_str(), f->value.data(), f->value.size(), 0) != 0) return os_verr_get(errno);
  return 0;
}

// 10043: metadata, then the temporary (with the old file's attributes) put
// in place, or a stream's value set.
int close_with_meta(srv_file* f, const os_stat_attr& m) {
  if (f->tmp && f->tmp->copy_target_xattrs() != 0) return os_verr_get(errno);
  if (int rc = apply_meta(f, m); rc != 0) return rc;
  if (f->tmp && f->tmp->commit() != 0) return os_verr_get(errno);
  return finish_stream(f);
}

int parse_ms(const std::string& text, int* ms) {
  int v = 0;
  if (str_scanf_sep_val_copy(text.c_str(), "\t", 0, "int", &v) != 1 || v < 0) return -1;
  *ms = v;
  return 0;
}

}  // namespace

// 11 "fd": a temporary is removed, not put in place (a partial one stays).
void srv_cmd_close(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {{"fd", BLOB_ATTR_INT64}};
  const blob_attr* tb[1];
  if (!srv_args(s, kPolicy, 1, tb, body, len)) return;
  std::unique_ptr<srv_file> f = s->files.take(blobmsg_get_i64(tb[0]));
  if (!f) return srv_reply_err(s, VERR_INVALID_HANDLE, "invalid handle");
  if (f->tmp && !f->tmp->deferred()) {
    LOG2(LOG2_DBG, kTag, "%s close [%s] without metadata: new content %s\n", s->peer_addr.c_str(), f->path.c_str(),
         f->tmp->partial() ? "kept as a partial" : "dropped");
  }
  if (int rc = finish_stream(f.get()); rc != 0) return srv_file_fail(s, "close", f->path, rc);
  srv_reply_ok(s);
}

void srv_file_ioctl(srv_session* s, int64_t fd, int code, const std::string& text) {
  srv_file* f = s->files.get(fd);
  if (f == nullptr) return srv_reply_err(s, VERR_INVALID_HANDLE, "invalid handle");
  os_stat_attr m;
  switch (code) {
    case VOZO_CODE_SET_FMETA:
      if (!parse_meta(text, &m)) return srv_reply_err(s, VERR_INVALID_PARAMETER, "bad metadata");
      if (!s->srv.settings.allow_setid) os_meta_strip_setid(&m);
      if (int rc = apply_meta(f, m); rc != 0) return srv_file_fail(s, "set meta", f->path, rc);
      return srv_reply_ok(s);
    case VOZO_CODE_CLOSE_META: {
      if (!parse_meta(text, &m)) return srv_reply_err(s, VERR_INVALID_PARAMETER, "bad metadata");
      if (!s->srv.settings.allow_setid) os_meta_strip_setid(&m);
      std::unique_ptr<srv_file> owned = s->files.take(fd);
      if (int rc = close_with_meta(owned.get(), m); rc != 0) return srv_file_fail(s, "close", owned->path, rc);
      return srv_reply_ok(s);
    }
    case VOZO_CODE_READ_TIMEOUT:
      if (parse_ms(text, &f->read_timeout_ms) != 0) return srv_reply_err(s, VERR_INVALID_PARAMETER, "bad time-out");
      return srv_reply_ok(s);
    case VOZO_CODE_WRITE_TIMEOUT:
      if (parse_ms(text, &f->write_timeout_ms) != 0) return srv_reply_err(s, VERR_INVALID_PARAMETER, "bad time-out");
      return srv_reply_ok(s);
    default:
      LOG2(LOG2_DBG, kTag, "file cmd=%d from %s: unsupported\n", code, s->peer_addr.c_str());
      return srv_reply_err(s, VERR_NOT_SUPPORTED, VOZO_UNSUPPORTED_TEXT);
  }
}
