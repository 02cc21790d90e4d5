// The remote enumeration: one directory enumerator per session, run beneath
// the served root with the client's flag, time-out and patterns. Paths are
// client paths ("/a/b" is ROOT/a/b), so the records carry the paths a local
// enumeration of the same tree would, with the root taken as "/".
#include <algorithm>
#include <cstring>
#include <vector>

#include "liblog/log2.h"
#include "libpal/err/verr.h"
#include "libqvsd/blobmsg.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsrv/srv_dirs.h"
#include "libqvsrv/srv_session.h"
#include "libqvsrv/srv_text_args.h"

namespace {

constexpr const char* kTag = "vozo";

// Longest pattern list of an enumeration, in bytes.
constexpr size_t kPatternsMax = 1 << 20;

// 10120: "dir\tflag(hex)\ttimeout\tinclude\texclude\tdir_include\tdir_exclude\tmisc_exclude"
// (absent trailing pattern lists are empty).
void rdir_open(srv_session* s, const std::string& arg) {
  const std::vector<std::string_view> f = srv_split_tab(arg);
  std::string dir;
  rdir_opt opt;
  int32_t timeout = 0;
  std::string* lists[] = {&opt.include, &opt.exclude, &opt.dir_include, &opt.dir_exclude, &opt.misc_exclude};
  bool ok = f.size() >= 3 && f.size() <= 8 && srv_parse_text(f[0], &dir) && !dir.empty() &&
            srv_parse_num(f[1], &opt.flag, 16) && srv_parse_num(f[2], &timeout);
  for (size_t i = 3; ok && i < f.size(); ++i) ok = srv_parse_text(f[i], lists[i - 3], kPatternsMax);
  if (!ok) {
    srv_reply_err(s, VERR_INVALID_PARAMETER, "expected a directory, a flag, a time-out and patterns");
    return;
  }
  opt.timeout = timeout <= 0 ? 0 : std::min(static_cast<uint32_t>(timeout), SRV_DIR_WAIT_MAX);
  opt.base_fd = s->srv.root.fd();
  errp e;
  opt.errp = &e;
  s->dirs.rdir.reset();  // one enumeration at a time
  s->dirs.rdir.reset(librdir_open(dir.c_str(), opt));
  if (!s->dirs.rdir) {
    LOG2(LOG2_DBG, kTag, "rdir_open [%s] from %s eno=%d\n", dir.c_str(), s->peer_addr.c_str(), e.code);
    int32_t code = e.code != 0 ? e.code : VERR_GENERAL_FAILURE;
    srv_reply_err(s, code, verr2str(code));
    return;
  }
  srv_reply_data(s, nullptr, 0);
}

// 10122: the absolute directory to list next.
void rdir_enum(srv_session* s, const std::string& dir) {
  if (dir.empty() || dir.size() > SRV_PATH_MAX) return srv_reply_err(s, VERR_INVALID_PARAMETER, "expected a directory");
  if (librdir_enum_dir(s->dirs.rdir.get(), dir.c_str()) < 0) {
    return srv_reply_err(s, VERR_GENERAL_FAILURE, "cmder_post_msg3 failed");
  }
  srv_reply_data(s, nullptr, 0);
}

// 10123: exactly what one read of the enumerator returned. The read buffer
// (megabytes) is kept for the session's later reads, never zeroed.
void rdir_read(srv_session* s, int32_t olen) {
  if (olen < 2) return srv_reply_err(s, VERR_INVALID_PARAMETER, "reply buffer too small");
  raw_buf& buf = s->dirs.rdir_out;
  buf.resize(static_cast<size_t>(std::min(olen, SRV_DIR_REPLY_MAX)));
  int n = librdir_read_item_list(s->dirs.rdir.get(), buf.data(), static_cast<uint32_t>(buf.size()));
  if (n < 0) return srv_reply_err(s, VERR_GENERAL_FAILURE, "read failed");
  srv_reply_data(s, buf.data(), static_cast<size_t>(n));
}

}  // namespace

std::string_view srv_text_view(const blob_attr* data) {
  const char* p = reinterpret_cast<const char*>(blobmsg_data(data));
  size_t n = blobmsg_data_len(data);
  return std::string_view(p, strnlen(p, n));
}

std::string srv_text_of(const blob_attr* data) { return std::string(srv_text_view(data)); }

void srv_reply_data(srv_session* s, const char* buf, size_t n) {
  srv_reply_ok(s);
  s->reply.add_binary("data", n > 0 ? buf : "", n);
}

bool srv_rdir_text(srv_session* s, int code, const blob_attr* data, int32_t olen) {
  if (code < VOZO_CODE_RDIR_OPEN || code > VOZO_CODE_RDIR_READ) return false;
  if (code == VOZO_CODE_RDIR_OPEN) {
    rdir_open(s, srv_text_of(data));
    return true;
  }
  if (!s->dirs.rdir) {
    srv_reply_err(s, VERR_INVALID_PARAMETER, "no enumeration open");
    return true;
  }
  switch (code) {
    case VOZO_CODE_RDIR_CLOSE:
      s->dirs.rdir.reset();
      srv_reply_data(s, nullptr, 0);
      break;
    case VOZO_CODE_RDIR_ENUM: rdir_enum(s, srv_text_of(data)); break;
    default: rdir_read(s, olen); break;
  }
  return true;
}
