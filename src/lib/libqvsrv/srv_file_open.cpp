// Opening files for a client: the three open commands (10, 25, 24) share
// one opener. The client's open flags are the file layer's (OS_FILE_*) and
// are mapped to open(2) here, never passed through. A write open builds
// the new content in a temporary beside the target unless the client asks
// for in-place writing; a composite path opens an extended-attribute
// stream of a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/entry.h"
#include "libpal/os/tmp_file.h"
#include "libpal/string/str_escape.h"
#include "libpal/vfile/os_file.h"
#include "libpal/vfile/os_xattr.h"
#include "libqvsd/vozo_cli_file.h"
#include "libqvsrv/srv_cmds.h"
#include "libqvsrv/srv_file_cmds.h"

namespace {

constexpr const char* kTag = "vozo";
constexpr uint32_t kNewFilePerm = 0644;
constexpr size_t kXattrMax = 64 << 10;

// What a client path names: a file, or an extended attribute of one.
struct open_target {
  std::string path;
  std::string xattr;  // the attribute's system name
};

// An open request after decoding.
struct open_req {
  uint64_t mode = 0;     // the client's flags, kept on the file
  bool read = false;
  bool write = false;
  bool create = false;
  bool trunc = false;
  bool append = false;
  bool sync = false;
  bool excl = false;     // fail when the file exists
  bool inplace = false;  // write under the file's own name
  uint32_t perm = kNewFilePerm;
  std::string partial;   // the partial temporary to resume or make, or empty
};

open_req req_of(uint64_t mode) {
  open_req r;
  r.mode = mode;
  r.write = (mode & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0;
  r.read = !r.write || (mode & OS_FILE_RDWR) != 0;
  r.create = (mode & OS_FILE_CREATE) != 0;
  r.trunc = (mode & OS_FILE_TRUNC) != 0;
  r.append = (mode & OS_FILE_APPEND) != 0;
  r.sync = (mode & OS_FILE_SYNC) != 0;
  r.inplace = (mode & VOZO_OPEN_INPLACE) != 0;
  return r;
}

// Decodes the path: with the stream bit it is the escaped multi-part form
// ("d/f\0\0" plain, "d/f\0X\0name\0\0" or "d/f\0P\0security.name\0\0" an
// extended attribute, kept by its system name).
int decode_path(const std::string& sent, uint64_t mode, open_target* t) {
  if (!(mode & VOZO_OPEN_STREAM)) {
    t->path = sent;
    return 0;
  }
  const std::string raw = str_unescape(sent);
  std::vector<std::string_view> parts;
  std::string_view rest(raw);
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view part = rest.substr(0, nul);
    if (part.empty()) break;
    parts.push_back(part);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  if (parts.size() == 1) {
    t->path = parts[0];
    return 0;
  }
  if (parts.size() == 3) {
    t->xattr = os_xattr_sys_name_of(parts[1], parts[2]);
    if (t->xattr.empty()) return VERR_NOT_SUPPORTED;
    t->path = parts[0];
    return 0;
  }
  return parts.empty() ? VERR_INVALID_PARAMETER : VERR_NOT_SUPPORTED;
}

// The open(2) flags of the final open of a plain file.
int sys_flags(const open_req& r) {
  int fl = r.write ? (r.read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (r.create) fl |= O_CREAT;
  if (r.excl) fl |= O_EXCL;
  if (r.trunc) fl |= O_TRUNC;
  if (r.append) fl |= O_APPEND;
  if (r.sync) fl |= O_SYNC;
  return fl | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
}

// The code for a final open that failed with errno: a final symbolic link
// is refused as such.
int leaf_error(const std::string& path) {
  if (errno == ELOOP) {
    LOG2(LOG2_DBG, kTag, "[%s] is a symbolic link: not followed\n", path.c_str());
    return VERR_ACCESS_DENIED;
  }
  return os_verr_get(errno);
}

// Only regular files are served as files (a FIFO or a device would block
// the session or reach outside the tree's data); the descriptor is made
// blocking again.
int check_regular(int fd, bool dir_ok) {
  struct stat sb {};
  if (fstat(fd, &sb) != 0) return os_verr_get(errno);
  if (S_ISDIR(sb.st_mode) && !dir_ok) return VERR_IS_A_DIRECTORY;
  if (!S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode)) return VERR_NOT_SUPPORTED;
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return os_verr_get(errno);
  return 0;
}

// The parent directory of `path`, made when a create asks for it.
os_fd parent_of(srv_session* s, const std::string& path, bool create, std::string* leaf, int* rc) {
  os_fd parent = s->srv.root.open_parent(path, leaf, false, rc);
  if (!parent && create && errno == ENOENT) parent = s->srv.root.open_parent(path, leaf, true, rc);
  return parent;
}

// A plain file opened under its own name (reads, and in-place writes).
int open_direct(srv_session* s, const open_req& r, srv_file* f) {
  std::string leaf;
  int rc = 0;
  os_fd parent = parent_of(s, f->path, r.create && r.write, &leaf, &rc);
  if (!parent) return rc;
  if (r.write && r.create && r.trunc && !r.excl) {
    // New content in place replaces a link (or a FIFO, a device) at the
    // name, never written through.
    if (os_clear_non_file_at(parent.get(), leaf.c_str()) != 0) return os_verr_get(errno);
  }
  f->fd = os_fd(openat(parent.get(), leaf.c_str(), sys_flags(r), r.perm));
  if (!f->fd) return leaf_error(f->path);
  if (int c = check_regular(f->fd.get(), false); c != 0) return c;
  if (r.append) f->pos = lseek(f->fd.get(), 0, SEEK_END);
  return 0;
}

// A write that replaces content: a temporary beside the target, a copy of
// the target's data inside the kernel when the content is kept. A big
// file's client names a partial temporary: one that is there and usable is
// resumed with its content (reads and hashes go to it), else it is made
// under that name; either stays when the file is closed without metadata
// or the session ends, for the client's next attempt.
int open_tmp(srv_session* s, const open_req& r, srv_file* f) {
  std::string leaf;
  int rc = 0;
  os_fd parent = parent_of(s, f->path, r.create, &leaf, &rc);
  if (!parent) return rc;
  if (leaf == ".") return VERR_IS_A_DIRECTORY;
  struct stat sb {};
  bool exists = fstatat(parent.get(), leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return os_verr_get(errno);
  if (exists && !S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode)) {
    // A link is never written through, a FIFO or a device never written
    // into: new content replaces the entry itself, as the temporary is
    // renamed over its name.
    if (!r.trunc) {
      LOG2(LOG2_DBG, kTag, "[%s] is no regular file: not written through\n", f->path.c_str());
      return S_ISLNK(sb.st_mode) ? VERR_ACCESS_DENIED : VERR_NOT_SUPPORTED;
    }
    if (r.excl) return VERR_ALREADY_EXISTS;
    if (!r.create) return VERR_FILE_NOT_FOUND;
    exists = false;
  }
  if (exists) {
    if (S_ISDIR(sb.st_mode)) return VERR_IS_A_DIRECTORY;
    if (r.excl) return VERR_ALREADY_EXISTS;
  } else if (!r.create) {
    return VERR_FILE_NOT_FOUND;
  }
  auto tmp = std::make_unique<os_tmp_file>();
  const bool partial = !r.partial.empty();
  // A partial is named after its target: never another file's.
  if (partial && !r.partial.starts_with(os_tmp_partial_prefix(leaf))) return VERR_INVALID_PARAMETER;
  if (partial) {
    const int found = tmp->resume_at(parent.get(), leaf, r.partial);
    if (found < 0) return os_verr_get(errno);
    if (found == 1) {
      LOG2(LOG2_DBG, kTag, "%s [%s] partial %s resumed\n", s->peer_addr.c_str(), f->path.c_str(), r.partial.c_str());
      f->tmp = std::move(tmp);
      return 0;
    }
  }
  if (exists && !r.trunc) {
    // Content kept (a repair): reads and hashes go to the old file, and the
    // temporary, a copy of it, is made at the first change.
    f->fd = os_fd(openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f->fd) return leaf_error(f->path);
    if (int c = check_regular(f->fd.get(), false); c != 0) return c;
    if (partial) {
      tmp->defer();
    } else if (tmp->defer_clone_at(parent.get(), leaf) != 0) {
      return os_verr_get(errno);
    }
  } else if ((partial ? tmp->make() : tmp->create_at(parent.get(), leaf)) != 0) {
    return os_verr_get(errno);
  }
  f->tmp = std::move(tmp);
  if (r.append) f->pos = lseek(f->io_fd(), 0, SEEK_END);
  return 0;
}

// The value of the attribute `sys` (system name) of the open file `fd`.
int xattr_read(int fd, const std::string& sys, std::vector<uint8_t>* out) {
  ssize_t n = fgetxattr(fd, sys.c_str(), nullptr, 0);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) > kXattrMax) n = kXattrMax;
  out->resize(static_cast<size_t>(n));
  n = fgetxattr(fd, sys.c_str(), out->data(), out->size());
  if (n < 0) return -1;
  out->resize(static_cast<size_t>(n));
  return 0;
}

// An extended-attribute stream: the value is read now (unless truncated)
// and, for a writer, set at close.
int open_stream(srv_session* s, const open_req& r, srv_file* f) {
  std::string leaf;
  int rc = 0;
  os_fd parent = s->srv.root.open_parent(f->path, &leaf, false, &rc);
  if (!parent) return rc;
  f->fd = os_fd(openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f->fd) return leaf_error(f->path);
  if (int c = check_regular(f->fd.get(), true); c != 0) return c;
  if (r.write && r.trunc) return 0;
  if (xattr_read(f->fd.get(), f->xattr, &f->value) == 0) return 0;
  if (errno == ENODATA && r.write && r.create) return 0;
  return errno == ENODATA ? VERR_FILE_NOT_FOUND : os_verr_get(errno);
}

int open_file(srv_session* s, const std::string& sent, const open_req& r, std::unique_ptr<srv_file>* out) {
  auto f = std::make_unique<srv_file>();
  open_target t;
  int rc = decode_path(sent, r.mode, &t);
  if (rc != 0) return rc;
  f->path = std::string(srv_root::relative(t.path));
  f->xattr = t.xattr;
  f->mode = r.mode;
  f->writable = r.write;
  if (f->is_stream())
    rc = open_stream(s, r, f.get());
  else if (r.write && !r.inplace)
    rc = open_tmp(s, r, f.get());
  else if (!r.partial.empty())
    rc = VERR_INVALID_PARAMETER;  // a partial is a write's temporary
  else
    rc = open_direct(s, r, f.get());
  if (rc == 0 && f->pos < 0) rc = os_verr_get(errno);
  f->sparse = r.write && (r.mode & OS_FILE_SPARSE) != 0 && !f->is_stream();
  if (rc == 0) *out = std::move(f);
  return rc;
}

// Opens for the client and answers the new descriptor number.
void open_and_reply(srv_session* s, const std::string& sent, const open_req& r) {
  if (s->files.size() >= SRV_FILES_MAX) {
    LOG2(LOG2_WARN, kTag, "%s: %zu files open, open of [%s] refused\n", s->peer_addr.c_str(), s->files.size(),
         sent.c_str());
    return srv_reply_err(s, os_verr_get(EMFILE), "too many open files");
  }
  std::unique_ptr<srv_file> f;
  if (int rc = open_file(s, sent, r, &f); rc != 0) return srv_file_fail(s, "open", sent, rc);
  LOG2(LOG2_DBG, kTag, "%s open [%s]%s%s mode=%llx\n", s->peer_addr.c_str(), f->path.c_str(),
       f->is_stream() ? " xattr " : "", f->xattr.c_str(), static_cast<unsigned long long>(r.mode));
  const int64_t id = s->files.add(std::move(f));
  srv_reply_ok(s);
  s->reply.add_i64("fd", id);
}

}  // namespace

int srv_file_open(srv_session* s, const std::string& path, uint64_t mode, std::unique_ptr<srv_file>* out) {
  return open_file(s, path, req_of(mode), out);
}

// "part", when present, names a partial temporary (a name of that form
// alone, never a path).
void srv_cmd_open(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {{"path", BLOB_ATTR_STRING}, {"mode", BLOB_ATTR_INT64}};
  static const blobmsg_policy kPartPolicy[] = {{"part", BLOB_ATTR_STRING}};
  const blob_attr* tb[2];
  if (!srv_args(s, kPolicy, 2, tb, body, len)) return;
  open_req r = req_of(static_cast<uint64_t>(blobmsg_get_i64(tb[1])));
  const blob_attr* part = nullptr;
  blobmsg_parse_any(kPartPolicy, 1, &part, body, len);
  if (part != nullptr) {
    r.partial = blobmsg_get_string(part);
    if (!os_tmp_partial_name_is(r.partial)) return srv_reply_err(s, VERR_INVALID_PARAMETER, "bad partial name");
  }
  open_and_reply(s, blobmsg_get_string(tb[0]), r);
}

// "flag" holds the open flags, "mode" the permission bits of a new file.
void srv_cmd_open2(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {
      {"path", BLOB_ATTR_STRING}, {"flag", BLOB_ATTR_INT32}, {"mode", BLOB_ATTR_INT32}};
  const blob_attr* tb[3];
  if (!srv_args(s, kPolicy, 3, tb, body, len)) return;
  open_req r = req_of(static_cast<uint32_t>(blobmsg_get_i32(tb[1])));
  r.perm = static_cast<uint32_t>(blobmsg_get_i32(tb[2])) & 0777;
  open_and_reply(s, blobmsg_get_string(tb[0]), r);
}

// The Windows-style open: access rights and a creation disposition.
void srv_cmd_wopen(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {
      {"path", BLOB_ATTR_STRING},     {"desire_access", BLOB_ATTR_INT32}, {"share_mode", BLOB_ATTR_INT32},
      {"creat_disp", BLOB_ATTR_INT32}, {"flag_attrib", BLOB_ATTR_INT32},   {"temp_handle", BLOB_ATTR_INT64}};
  const blob_attr* tb[6];
  if (!srv_args(s, kPolicy, 6, tb, body, len)) return;
  constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u;
  enum { kCreateNew = 1, kCreateAlways, kOpenExisting, kOpenAlways, kTruncateExisting };
  const auto access = static_cast<uint32_t>(blobmsg_get_i32(tb[1]));
  uint64_t mode = 0;
  if (access & kGenericWrite)
    mode |= (access & kGenericRead) ? OS_FILE_RDWR : OS_FILE_WRONLY;
  else
    mode |= OS_FILE_RDONLY;
  bool excl = false;
  switch (blobmsg_get_i32(tb[3])) {
    case kCreateNew: mode |= OS_FILE_CREATE; excl = true; break;
    case kCreateAlways: mode |= OS_FILE_CREATE | OS_FILE_TRUNC; break;
    case kOpenExisting: break;
    case kOpenAlways: mode |= OS_FILE_CREATE; break;
    case kTruncateExisting: mode |= OS_FILE_TRUNC; break;
    default: return srv_reply_err(s, VERR_INVALID_PARAMETER, "unknown creation disposition");
  }
  open_req r = req_of(mode);
  r.excl = excl;
  open_and_reply(s, blobmsg_get_string(tb[0]), r);
}
