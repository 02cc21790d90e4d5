// Path commands of the daemon (see srv_path_cmds.h). Resolution beneath the
// root is srv_root's; the entry operations on a resolved name are the
// batch executor's (librdir/mfile_at.h), which mirror the local engine's
// own (libpal/os/entry.h), so that a remote side creates, changes and
// removes entries exactly as a local one does.
#include "libqvsrv/srv_path_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "liblog/log2.h"
#include "libpal/os/entry.h"
#include "libpal/os/path.h"
#include "libpal/string/str_escape.h"
#include "librdir/mfile_at.h"
#include "libqvsrv/srv_session.h"
#include "libqvsrv/srv_text_args.h"

namespace {

constexpr const char* kTag = "vozo";
constexpr uint32_t kNsecMax = 999999999;

bool daemon_is_root() {
  static const bool root = geteuid() == 0;  // the daemon never changes it
  return root;
}

void reply_code(srv_session* s, const char* op, const std::string& path, int32_t code) {
  LOG2(LOG2_DBG, kTag, "%s [%s] from %s eno=%d\n", op, path.c_str(), s->peer_addr.c_str(), code);
  srv_reply_err(s, code, verr2str(code));
}

// The answer to a failed operation on a resolved name. A link met where
// none is followed (ELOOP) is refused like a path that leads out.
void reply_errno(srv_session* s, const char* op, const std::string& path) {
  const int eno = errno;
  reply_code(s, op, path, eno == ELOOP || eno == EXDEV ? VERR_ACCESS_DENIED : os_verr_get(eno));
}

void reply_bad_arg(srv_session* s, const char* op) {
  LOG2(LOG2_DBG, kTag, "%s from %s: malformed argument\n", op, s->peer_addr.c_str());
  srv_reply_err(s, VERR_INVALID_PARAMETER, std::string(op) + ": malformed argument");
}

// Resolves `path` beneath the root into `*at`; answers and gives false when
// it cannot be.
bool resolve(srv_session* s, const char* op, const std::string& path, bool make_dirs, mfile_at* at) {
  at->base = s->srv.root.fd();
  at->rel = std::string(srv_root::relative(path));
  int rc = 0;
  at->owned = s->srv.root.open_parent(path, &at->leaf, make_dirs, &rc);
  at->dir = at->owned.get();
  if (!at->owned) reply_code(s, op, path, rc);
  return static_cast<bool>(at->owned);
}

// type, mode, attrib, ctime, mtime, atime, uid, gid ("%d\t%x\t%x\t%llx\t
// %llx\t%llx\t%u\t%u").
bool parse_meta(std::span<const std::string_view> f, os_stat_attr* rec) {
  int32_t type = 0;
  uint64_t ct = 0, mt = 0, at = 0;
  if (f.size() != 8 || !srv_parse_num(f[0], &type) || !srv_parse_num(f[1], &rec->mode, 16) ||
      !srv_parse_num(f[2], &rec->attrib, 16) || !srv_parse_num(f[3], &ct, 16) || !srv_parse_num(f[4], &mt, 16) ||
      !srv_parse_num(f[5], &at, 16) || !srv_parse_num(f[6], &rec->uid) || !srv_parse_num(f[7], &rec->gid))
    return false;
  if (type < 0 || ct > INT64_MAX || mt > INT64_MAX || at > INT64_MAX) return false;
  rec->type = static_cast<uint32_t>(type);
  rec->ctime = static_cast<int64_t>(ct);
  rec->mtime = static_cast<int64_t>(mt);
  rec->atime = static_cast<int64_t>(at);
  return true;
}

// Access and modification time of the resolved name, a final link not
// followed; a time of 0 is left as it is.
int set_times(const mfile_at& at, const os_stat_attr& rec) {
  if (rec.atime == 0 && rec.mtime == 0) return 0;
  struct timespec ts[2] = {{rec.atime, rec.atime == 0 ? UTIME_OMIT : 0},
                           {rec.mtime, rec.mtime == 0 ? UTIME_OMIT : 0}};
  return utimensat(at.dir, at.leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

// 10040 / 10041: path, link, then the metadata. The link text is the new
// link's target as it is; a composite path "f\0X\0name\0\0" makes the
// extended attribute `name` of f (empty).
void srv_path_create(srv_session* s, const std::string& arg, bool composite) {
  const char* op = composite ? "create_zz" : "create";
  const std::vector<std::string_view> f = srv_split_tab(arg);
  std::string path, link, type, stream;
  os_stat_attr rec;
  if (f.size() != 10 || !srv_parse_text(f[1], &link) || !parse_meta(std::span(f).subspan(2), &rec))
    return reply_bad_arg(s, op);
  if (!s->srv.settings.allow_setid) os_meta_strip_setid(&rec);
  if (!composite) {
    if (!srv_parse_text(f[0], &path)) return reply_bad_arg(s, op);
  } else {
    // The parts are read up to the empty one: two zeros end the name for sure.
    const std::string zz = str_unescape(f[0]) + std::string(2, '\0');
    const std::vector<std::string_view> parts = os_pathzz_split(zz.c_str());
    if (parts.empty() || parts[0].size() > SRV_PATH_MAX) return reply_bad_arg(s, op);
    path = parts[0];
    if (parts.size() > 1) type = parts[1];
    if (parts.size() > 2) stream = parts[2];
  }
  rec.link = std::move(link);
  if (!daemon_is_root()) rec.uid = rec.gid = OS_ID_NONE;
  // Directories and files get their missing parents, as the local creation
  // does; a link and an attribute need their directory to exist.
  const bool is_dir = (rec.type & OS_TYPE_MASK) == OS_TYPE_DIR;  // a link to one too
  const bool plain = type.empty() && (is_dir || (rec.type & OS_TYPE_F_LINK) == 0);
  mfile_at at;
  if (!resolve(s, op, path, plain, &at)) return;
  if (mfile_at_create(at, type, stream, rec, path.c_str()) != 0) return reply_errno(s, op, path);
  srv_reply_ok(s);
}

// 10038: path, then the metadata. Owner (see srv_path_cmds.h), permission
// bits (none on a link), access and modification time (0: left as it is).
void srv_path_set_meta(srv_session* s, const std::string& arg) {
  constexpr const char* op = "set_meta";
  const std::vector<std::string_view> f = srv_split_tab(arg);
  std::string path;
  os_stat_attr rec;
  if (f.size() != 9 || !srv_parse_text(f[0], &path) || !parse_meta(std::span(f).subspan(1), &rec))
    return reply_bad_arg(s, op);
  if (!s->srv.settings.allow_setid) os_meta_strip_setid(&rec);
  mfile_at at;
  if (!resolve(s, op, path, false, &at)) return;
  struct stat st;
  if (fstatat(at.dir, at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return reply_errno(s, op, path);
  if (!daemon_is_root()) {
    if (rec.uid == st.st_uid) rec.uid = OS_ID_NONE;
    if (rec.gid == st.st_gid) rec.gid = OS_ID_NONE;
  }
  uint32_t what = OS_META_MODE;
  if (rec.uid != OS_ID_NONE || rec.gid != OS_ID_NONE) what |= OS_META_OWNER;
  const os_meta_at target{.dir_fd = at.dir, .name = at.leaf.c_str()};
  if (os_meta_apply(target, rec, what, path.c_str()) != 0 || set_times(at, rec) != 0)
    return reply_errno(s, op, path);
  srv_reply_ok(s);
}

// 10030 / 10029: path, access, write and create seconds, their nanoseconds.
// The create time cannot be set and is ignored.
void srv_path_utime(srv_session* s, const std::string& arg, bool follow) {
  const char* op = follow ? "utime" : "lutime";
  const std::vector<std::string_view> f = srv_split_tab(arg);
  std::string path;
  uint64_t sec[3] = {};
  uint32_t nsec[3] = {};
  bool ok = f.size() == 7 && srv_parse_text(f[0], &path);
  for (int i = 0; ok && i < 3; ++i) {
    ok = srv_parse_num(f[1 + i], &sec[i]) && sec[i] <= INT64_MAX && srv_parse_num(f[4 + i], &nsec[i]) &&
         nsec[i] <= kNsecMax;
  }
  if (!ok) return reply_bad_arg(s, op);
  const struct timespec ts[2] = {{static_cast<time_t>(sec[0]), static_cast<long>(nsec[0])},
                                 {static_cast<time_t>(sec[1]), static_cast<long>(nsec[1])}};
  if (follow) {
    os_fd fd = os_open_beneath(s->srv.root.fd(), srv_root::relative(path), O_PATH);
    if (!fd) return reply_code(s, op, path, srv_root::resolve_error(path));
    if (utimensat(fd.get(), "", ts, AT_EMPTY_PATH) != 0) return reply_errno(s, op, path);
  } else {
    mfile_at at;
    if (!resolve(s, op, path, false, &at)) return;
    if (utimensat(at.dir, at.leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return reply_errno(s, op, path);
  }
  srv_reply_ok(s);
}

// 10042: the directory and its missing parents (mode 0755). An existing
// directory, or a link leading to one beneath the root, is success.
void srv_path_mkdirs(srv_session* s, const std::string& arg) {
  constexpr const char* op = "mkdirs";
  std::string path;
  if (!srv_parse_text(arg, &path)) return reply_bad_arg(s, op);
  mfile_at at;
  if (!resolve(s, op, path, true, &at)) return;
  if (mfile_at_mkdir(at, 0755, OS_ID_NONE, OS_ID_NONE) != 0) return reply_errno(s, op, path);
  srv_reply_ok(s);
}

// 10037 / 10036: path, flag (the caller's removal mode; every mode removes
// the same way). A path that names a directory by "", "." or "..", the root
// among them, is refused: removing it would empty the directory and then
// fail.
void srv_path_remove(srv_session* s, const std::string& arg, bool tree) {
  const char* op = tree ? "rmdir2" : "remove2";
  const std::vector<std::string_view> f = srv_split_tab(arg);
  std::string path;
  int32_t flag = 0;
  if (f.size() != 2 || !srv_parse_text(f[0], &path) || !srv_parse_num(f[1], &flag)) return reply_bad_arg(s, op);
  mfile_at at;
  if (!resolve(s, op, path, false, &at)) return;
  if (at.leaf == ".") return reply_code(s, op, path, VERR_INVALID_PARAMETER);
  const int r = tree ? os_remove_tree_at(at.dir, at.leaf.c_str())
                     : mfile_at_remove_plain(at.dir, at.leaf.c_str());
  if (r != 0) return reply_errno(s, op, path);
  srv_reply_ok(s);
}
