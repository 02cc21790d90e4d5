// Stat by path (binary 6/7/28 and text 10006), statfs (5) and owner
// lookups (12). Every number from the server goes through the checked
// parsers: the attribute policy or the typed field reader.
#include "libqvsd/vozo_cli_stat.h"

#include <cerrno>
#include <cstdlib>

#include "liblog/log2.h"
#include "libpal/string/str_escape.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsd/vozo_stat_line.h"

namespace {

// Client calls that name a path or an owner to the server and turn the answer into an os_dirent,
// an os_statfs_rec or a numeric id. Text commands go out through cli_file_ioctl2 and bring back
// one string that is parsed here; binary commands put "path" into the request held by `c`, and
// vozo_cli_call then sorts the answer into a table indexed by policy position. An exchange status
// ends in finish(), while a reply that arrives but does not parse sets c->err directly.
constexpr const char* kTag = "sdcli";
constexpr int kStatReplyMax = 0x80000;
constexpr int kIdReplyMax = 64;

// cli_stat_get reads the answer by position in this table, so the order is fixed. The first ten
// entries are the short set and the rest exist only in the long one; an entry added among them
// shifts every later index.
const blobmsg_policy kStatAnswer[] = {
    {"errno", BLOB_ATTR_INT32},       {"errno_str", BLOB_ATTR_STRING},   {"type", BLOB_ATTR_INT32},
    {"attrib_mode", BLOB_ATTR_INT32}, {"uid", BLOB_ATTR_INT32},          {"gid", BLOB_ATTR_INT32},
    {"len", BLOB_ATTR_INT64},         {"time_access", BLOB_ATTR_INT64},  {"time_write", BLOB_ATTR_INT64},
    {"time_create", BLOB_ATTR_INT64}, {"time_access_ns", BLOB_ATTR_INT32}, {"time_write_ns", BLOB_ATTR_INT32},
    {"time_create_ns", BLOB_ATTR_INT32}, {"st_nlink", BLOB_ATTR_INT64}, {"st_dev", BLOB_ATTR_INT64},
    {"st_rdev", BLOB_ATTR_INT64},     {"st_ino", BLOB_ATTR_INT64},       {"st_blksize", BLOB_ATTR_INT64},
    {"st_blocks", BLOB_ATTR_INT64},
};
constexpr int kStatShort = 10;
constexpr int kStatLong = 19;

// vozo_cli_statfs reads these by position too: tb[2] is "flags", tb[8] is "vol_name".
const blobmsg_policy kStatfsAnswer[] = {
    {"errno", BLOB_ATTR_INT32},       {"errno_str", BLOB_ATTR_STRING},   {"flags", BLOB_ATTR_INT32},
    {"name_len", BLOB_ATTR_INT32},    {"avail_bytes", BLOB_ATTR_INT64},  {"free_bytes", BLOB_ATTR_INT64},
    {"total_bytes", BLOB_ATTR_INT64}, {"fs_name", BLOB_ATTR_STRING},     {"vol_name", BLOB_ATTR_STRING},
};

// Success is recorded as well, so the context's last status belongs to the call that just ended.
int finish(vozo_cli* c, int st) {
  vozo_cli_set_last_error(c, st);
  return st == VOZO_OK ? 0 : -1;
}

// A text reply without the terminating zero the server may include.
void drop_nul(std::string* s) {
  while (!s->empty() && s->back() == '\0') s->pop_back();
}

std::string cut(const char* s, size_t max) {
  std::string out(s);
  if (out.size() > max) out.resize(max);
  return out;
}

// 10006 for `path` with `flag`; the number of fields of the reply's line
// (at least 17), or -1 with c->err filled.
int stat_request(vozo_cli* c, const std::string& path, uint32_t flag, os_dirent* out) {
  char hex[16];
  snprintf(hex, sizeof hex, "%x", flag);
  std::string reply;
  // The path is escaped because a raw tab in it would be taken for the separator before the flag.
  // The flag travels as bare hex: 26 is sent as "1a".
  int st = cli_file_ioctl2(c, 0, VOZO_CODE_STAT, str_escape_tab(path) + "\t" + hex, kStatReplyMax, &reply);
  if (st != VOZO_OK) return finish(c, st);
  // Zeros go before line ends: for a reply ending in "\n\0" the opposite order would stop at the
  // zero and keep the newline.
  drop_nul(&reply);
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  // Parsed into a local, so *out stays untouched when the line is too short.
  os_dirent d;
  const int fields = vozo_stat_line_parse(reply, vozo_stat_form::long_xattr, true, &d);
  // Field 17 is the block count, the last number; only the name and the link may be missing after
  // it.
  if (fields < 17) {
    LOG2(LOG2_ERR, kTag, "parse data error\n");
    ERRP_SET(&c->err, -466, "read data content error");
    return -1;
  }
  *out = std::move(d);
  return fields;
}

}  // namespace

int vozo_cli_stat(vozo_cli* c, const std::string& path, uint32_t flag, os_dirent* out) {
  return stat_request(c, path, flag, out) < 0 ? -1 : 0;
}

int vozo_cli_xattr_info(vozo_cli* c, const std::string& path, std::string* list, uint32_t ls_flags) {
  os_dirent d;
  const int fields = stat_request(c, path, ls_flags, &d);
  if (fields < 0) return -1;
  if (fields < VOZO_STAT_LINE_XATTR) {
    ERRP_SET(&c->err, VERR_NOT_SUPPORTED, "the server lists no attributes of [%s]", path.c_str());
    return -1;
  }
  *list = std::move(d.xattr);
  return 0;
}

int cli_stat_get(vozo_cli* c, int cmd, bool ns, os_dirent* out) {
  int count = ns ? kStatLong : kStatShort;
  // Sized for the long set in both cases. With `count` at 10 only the first ten policies are
  // handed over, so tb[10] and up may be read only under `ns`.
  const blob_attr* tb[kStatLong];
  int st = vozo_cli_call(c, cmd, kStatAnswer, count, tb);
  if (st != VOZO_OK) return finish(c, st);
  out->type = blobmsg_get_i32(tb[2]);
  out->mode = static_cast<uint32_t>(blobmsg_get_i32(tb[3]));
  out->uid = static_cast<uint32_t>(blobmsg_get_i32(tb[4]));
  out->gid = static_cast<uint32_t>(blobmsg_get_i32(tb[5]));
  out->size = blobmsg_get_i64(tb[6]);
  out->atime = {blobmsg_get_i64(tb[7]), ns ? blobmsg_get_i32(tb[10]) : 0};
  out->mtime = {blobmsg_get_i64(tb[8]), ns ? blobmsg_get_i32(tb[11]) : 0};
  out->ctime = {blobmsg_get_i64(tb[9]), ns ? blobmsg_get_i32(tb[12]) : 0};
  // After a short answer these fields of *out keep whatever the caller had in them; nothing here
  // clears them.
  if (ns) {
    out->nlink = blobmsg_get_i64(tb[13]);
    out->dev = blobmsg_get_i64(tb[14]);
    out->rdev = blobmsg_get_i64(tb[15]);
    out->ino = blobmsg_get_i64(tb[16]);
    out->blksize = blobmsg_get_i64(tb[17]);
    out->blocks = blobmsg_get_i64(tb[18]);
  }
  return finish(c, VOZO_OK);
}

int vozo_cli_stat_bin(vozo_cli* c, const std::string& path, bool nofollow, os_dirent* out) {
  bool ns = nofollow || c->has_v153;
  // Command and `ns` have to agree on the attribute set: 6 goes with ten entries, 7 and 28 with
  // nineteen. `nofollow` takes 28 whatever has_v153 says.
  int cmd = nofollow ? VOZO_CMD_LSTAT : (c->has_v153 ? VOZO_CMD_STAT_NS : VOZO_CMD_STAT);
  vozo_cli_req(c).add_string("path", path);
  return cli_stat_get(c, cmd, ns, out);
}

int vozo_cli_statfs(vozo_cli* c, const std::string& path, os_statfs_rec* out, std::string* vol_name) {
  vozo_cli_req(c).add_string("path", path);
  constexpr int kN = sizeof kStatfsAnswer / sizeof kStatfsAnswer[0];
  const blob_attr* tb[kN];
  int st = vozo_cli_call(c, VOZO_CMD_STATFS, kStatfsAnswer, kN, tb);
  if (st != VOZO_OK) return finish(c, st);
  out->flags = static_cast<uint32_t>(blobmsg_get_i32(tb[2]));
  out->name_max = static_cast<uint32_t>(blobmsg_get_i32(tb[3]));
  out->avail_bytes = blobmsg_get_i64(tb[4]);
  out->free_bytes = blobmsg_get_i64(tb[5]);
  out->total_bytes = blobmsg_get_i64(tb[6]);
  out->fs_type = cut(blobmsg_get_string(tb[7]), 15);
  if (vol_name != nullptr) *vol_name = cut(blobmsg_get_string(tb[8]), 255);
  return finish(c, VOZO_OK);
}

int vozo_cli_owner_id(vozo_cli* c, const char* kind, const std::string& name, uint32_t* id) {
  std::string reply;
  int st = cli_file_ioctl2(c, 0, VOZO_CODE_OWNER_ID, std::string(kind) + "\t" + str_escape_tab(name), kIdReplyMax,
                           &reply);
  if (st != VOZO_OK) return finish(c, st);
  drop_nul(&reply);
  char* end = nullptr;
  // strtoul reports overflow through errno but never resets it, so a stale value would reject a
  // good id.
  errno = 0;
  unsigned long v = std::strtoul(reply.c_str(), &end, 10);
  // An empty reply needs its own test, since strtoul turns it into 0 with `end` at the terminator.
  // "1000" passes, "12x" stops at the x, and 4294967296 exceeds what the 32-bit id can hold.
  if (reply.empty() || *end != '\0' || errno != 0 || v > 0xffffffffUL) {
    LOG2(LOG2_ERR, kTag, "parse data error\n");
    ERRP_SET(&c->err, -466, "read data content error");
    return -1;
  }
  *id = static_cast<uint32_t>(v);
  return finish(c, VOZO_OK);
}
