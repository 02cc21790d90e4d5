// Command 9: a small file written in one request ("path" its directory,
// "name", "flags", "len", "data" packed). The new content goes through a
// temporary put in place at once; a file it replaces keeps its mode, owner
// and extended attributes, a new one gets mode 0644.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/vfile/os_file.h"
#include "libqvsrv/srv_cmds.h"
#include "libqvsrv/srv_file_cmds.h"

namespace {

constexpr mode_t kNewFilePerm = 0644;

// Writes the whole block and puts the file in place. 0 or a verr code.
// `old` is the replaced file's metadata (type 0: there was none).
int put_file(srv_file* f, const os_dirent& old, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(f->io_fd(), data + done, n - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return os_verr_get(errno);
    done += static_cast<size_t>(w);
  }
  if (old.type != 0) {
    if (geteuid() == 0 && fchown(f->io_fd(), old.uid, old.gid) != 0) return os_verr_get(errno);
    if (fchmod(f->io_fd(), old.mode & 07777) != 0) return os_verr_get(errno);
  } else if (fchmod(f->io_fd(), kNewFilePerm) != 0) {
    return os_verr_get(errno);
  }
  if (f->tmp->copy_target_xattrs() != 0 || f->tmp->commit() != 0) return os_verr_get(errno);
  return 0;
}

}  // namespace

void srv_cmd_write_small(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {{"path", BLOB_ATTR_STRING}, {"name", BLOB_ATTR_STRING},
                                           {"flags", BLOB_ATTR_INT32}, {"len", BLOB_ATTR_INT32},
                                           {"data", BLOB_ATTR_BINARY}};
  const blob_attr* tb[5];
  if (!srv_args(s, kPolicy, 5, tb, body, len)) return;
  const std::string dir = blobmsg_get_string(tb[0]);
  const std::string name = blobmsg_get_string(tb[1]);
  const int32_t plain = blobmsg_get_i32(tb[3]);
  if (name.empty()) return srv_reply_err(s, VERR_INVALID_PARAMETER, "empty name");
  if (plain < 0 || plain > SRV_FILE_BLOCK_MAX) return srv_reply_err(s, VERR_INVALID_PARAMETER, "write length out of range");
  std::vector<uint8_t>& buf = s->files.buf;
  if (buf.size() < static_cast<size_t>(plain)) buf.resize(static_cast<size_t>(plain));
  if (plain > 0 && zcomp_unpack(srv_file_codec(s), blobmsg_data(tb[4]), static_cast<int>(blobmsg_data_len(tb[4])),
                                buf.data(), plain) != plain)
    return srv_reply_err(s, VERR_INVALID_PARAMETER, "unpack data error");
  const std::string path = dir.empty() ? name : dir + "/" + name;
  os_dirent old;
  if (s->srv.root.lstat(path, &old) != 0) old.type = 0;
  std::unique_ptr<srv_file> f;
  int rc = srv_file_open(s, path, OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC, &f);
  if (rc == 0) rc = put_file(f.get(), old, buf.data(), static_cast<size_t>(plain));
  if (rc != 0) return srv_file_fail(s, "write small", path, rc);
  srv_reply_ok(s);
  s->reply.add_i32("len", plain);
}
