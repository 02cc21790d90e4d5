// Text commands: the two transports (binary command 8 with a reply, 20
// without) and the codes this daemon answers. A code it does not know is
// answered with "unsupported".
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/log2.h"
#include "libpal/string/str_escape.h"
#include "libpal/tframe/sep_val.h"
#include "libqvsrv/srv_cmds.h"
#include "libqvsrv/srv_dirs.h"
#include "libqvsrv/srv_file_cmds.h"
#include "libqvsrv/srv_hash.h"
#include "libqvsrv/srv_path_cmds.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsrv/srv_proto.h"

namespace {

constexpr const char* kTag = "vozo";

// The text argument: the "data" bytes up to their first zero.
std::string text_of(const blob_attr* data) {
  const char* p = reinterpret_cast<const char*>(blobmsg_data(data));
  size_t n = blobmsg_data_len(data);
  return std::string(p, strnlen(p, n));
}

void unsupported(srv_session* s, int code) {
  LOG2(LOG2_DBG, kTag, "text cmd=%d from %s: unsupported\n", code, s->peer_addr.c_str());
  srv_reply_err(s, VERR_NOT_SUPPORTED, VOZO_UNSUPPORTED_TEXT);
}

// 12: "uid" or "gid", TAB, a name -> the id in decimal.
bool owner_lookup(srv_session* s, const std::string& arg, std::string* out) {
  std::string kind, name;
  if (str_scanf_sep_val_copy(arg.c_str(), "\t", 0, "str|estr", &kind, &name) != 2 || name.empty() ||
      (kind != "uid" && kind != "gid")) {
    srv_reply_err(s, VERR_INVALID_PARAMETER, "expected uid or gid and a name");
    return false;
  }
  std::vector<char> buf(16384);
  int rc = 0;
  unsigned id = 0;
  bool found = false;
  if (kind == "uid") {
    struct passwd pw, *res = nullptr;
    rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    if (res != nullptr) id = res->pw_uid, found = true;
  } else {
    struct group gr, *res = nullptr;
    rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
    if (res != nullptr) id = res->gr_gid, found = true;
  }
  if (!found) {
    int32_t code = rc != 0 ? os_verr_get(rc) : VERR_NOT_FOUND;
    srv_reply_err(s, code, "no such " + std::string(kind == "uid" ? "user" : "group") + " " + name);
    return false;
  }
  *out = std::to_string(id);
  return true;
}

// 10006: path TAB flag -> the stat line (long form, no line end) of the path
// itself (a final link is not followed). With OS_LS_XATTR or OS_LS_ACL in
// the flag a 20th field follows, the escaped attribute list of the kinds
// asked for (empty when there is none), so the client can tell "none" from
// a server that does not list.
bool stat_line(srv_session* s, const std::string& arg, std::string* out) {
  std::string path;
  uint32_t flag = 0;
  if (str_scanf_sep_val_copy(arg.c_str(), "\t", 0, "estr|x32", &path, &flag) < 1) {
    srv_reply_err(s, VERR_INVALID_PARAMETER, "expected a path");
    return false;
  }
  const uint32_t xattr = flag & (OS_LS_XATTR | OS_LS_PRIV_XATTR | OS_LS_ACL);
  os_dirent e;
  if (int rc = s->srv.root.lstat(path, &e, xattr); rc != 0) {
    LOG2(LOG2_DBG, kTag, "stat [%s] from %s eno=%d\n", path.c_str(), s->peer_addr.c_str(), rc);
    srv_reply_err(s, rc, verr2str(rc));
    return false;
  }
  str_printf_sep_val(out, "\t", "u32|u32|u32|u32|u64|u64|u64|u64|u32|u32|u32|u64|u64|u64|u64|u64|u64|str|str",
                     static_cast<uint32_t>(e.type), e.mode, e.uid, e.gid, static_cast<uint64_t>(e.atime.sec),
                     static_cast<uint64_t>(e.mtime.sec), static_cast<uint64_t>(e.ctime.sec),
                     static_cast<uint64_t>(e.size), static_cast<uint32_t>(e.atime.nsec),
                     static_cast<uint32_t>(e.mtime.nsec), static_cast<uint32_t>(e.ctime.nsec),
                     static_cast<uint64_t>(e.nlink), static_cast<uint64_t>(e.dev), static_cast<uint64_t>(e.rdev),
                     static_cast<uint64_t>(e.ino), static_cast<uint64_t>(e.blksize),
                     static_cast<uint64_t>(e.blocks), e.name, e.link);
  if (xattr != 0) out->append("\t").append(str_escape_tab(e.xattr));
  return true;
}

// 10001: the codec for file data from now on.
void select_codec(srv_session* s, const std::string& name) {
  zcomp_ctx& z = s->codec;
  if (name.empty() || name.size() >= sizeof z.name) {
    srv_reply_err(s, VERR_NOT_SUPPORTED, "unknown codec " + name);
    return;
  }
  memcpy(z.name, name.c_str(), name.size() + 1);
  if (zcomp_open(&z) != 0) {
    z.name[0] = '\0';
    srv_reply_err(s, VERR_NOT_SUPPORTED, "unknown codec " + name);
    return;
  }
  LOG2(LOG2_DBG, kTag, "%s codec=[%s]\n", s->peer_addr.c_str(), z.name);
  srv_reply_ok(s);
}

}  // namespace

void srv_cmd_ioctl_reply(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {
      {"fd", BLOB_ATTR_INT64}, {"cmd", BLOB_ATTR_INT32}, {"data", BLOB_ATTR_BINARY}, {"olen", BLOB_ATTR_INT32}};
  const blob_attr* tb[4];
  if (!srv_args(s, kPolicy, 4, tb, body, len)) return;
  const int code = blobmsg_get_i32(tb[1]);
  const int32_t olen = blobmsg_get_i32(tb[3]);
  // Enumerations and batches read the argument themselves (a batch list is
  // megabytes): no copy of it is made for them.
  if (srv_rdir_text(s, code, tb[2], olen) || srv_batch_text(s, code, tb[2], olen)) return;
  const std::string arg = text_of(tb[2]);
  std::string out;
  bool ok;
  switch (code) {
    case VOZO_CODE_OWNER_ID: ok = owner_lookup(s, arg, &out); break;
    case VOZO_CODE_STAT: ok = stat_line(s, arg, &out); break;
    case VOZO_CODE_HASH_INIT:
    case VOZO_CODE_HASH_BLOCK:
    case VOZO_CODE_HASH_RECORDS:
    case VOZO_CODE_HASH_GET2:
      ok = srv_hash_text(s, code, blobmsg_get_i64(tb[0]), arg, blobmsg_get_i32(tb[3]), &out);
      break;
    default: return unsupported(s, code);
  }
  if (!ok) return;
  // The reply is text ended by a zero byte; the client takes at most olen
  // bytes of it.
  size_t limit = olen < 0 ? 0 : std::min<size_t>(static_cast<size_t>(olen), SRV_TXT_REPLY_MAX);
  if (out.size() + 1 <= limit) out += '\0';
  if (out.size() > limit) out.resize(limit);
  srv_reply_ok(s);
  s->reply.add_binary("data", out.data(), out.size());
}

void srv_cmd_ioctl(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {{"fd", BLOB_ATTR_INT64}, {"cmd", BLOB_ATTR_INT32}, {"data", BLOB_ATTR_BINARY}};
  const blob_attr* tb[3];
  if (!srv_args(s, kPolicy, 3, tb, body, len)) return;
  const int code = blobmsg_get_i32(tb[1]);
  if (const int64_t fd = blobmsg_get_i64(tb[0]); fd != 0) return srv_file_ioctl(s, fd, code, text_of(tb[2]));
  switch (code) {
    case VOZO_CODE_SET_PACK: return select_codec(s, text_of(tb[2]));
    case VOZO_CODE_NOOP: return srv_reply_ok(s);
    case VOZO_CODE_CREATE: return srv_path_create(s, text_of(tb[2]), false);
    case VOZO_CODE_CREATE_ZZ: return srv_path_create(s, text_of(tb[2]), true);
    case VOZO_CODE_SET_META: return srv_path_set_meta(s, text_of(tb[2]));
    case VOZO_CODE_LUTIME: return srv_path_utime(s, text_of(tb[2]), false);
    case VOZO_CODE_UTIME: return srv_path_utime(s, text_of(tb[2]), true);
    case VOZO_CODE_MKDIRS: return srv_path_mkdirs(s, text_of(tb[2]));
    case VOZO_CODE_REMOVE2: return srv_path_remove(s, text_of(tb[2]), false);
    case VOZO_CODE_RMDIR2: return srv_path_remove(s, text_of(tb[2]), true);
    default: return unsupported(s, code);
  }
}
