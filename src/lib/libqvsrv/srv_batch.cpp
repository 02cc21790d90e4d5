// Batches: one batch executor (libmfile) per session, its batch directories
// resolved beneath the served root and its list names confined beneath
// their batch directory by libmfile itself. Results travel back as the
// local batch gives them.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "liblog/log2.h"
#include "libpal/err/verr.h"
#include "libpal/os/entry.h"
#include "libpal/string/str_escape.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsrv/srv_dirs.h"
#include "libqvsrv/srv_session.h"
#include "libqvsrv/srv_text_args.h"

namespace {

constexpr const char* kTag = "vozo";
// Largest batch buffer a client may ask for: no decoded content of one
// request (at most 8 MiB of Base64) comes near it.
constexpr int32_t kMfileSizeMax = (8 << 20) + 4;
// Longest time a results read gathers further results after the first.
constexpr int64_t kGatherMs = 5;

// 10130: "max\ttimeout\tdel_flag\tuid\tgid\tfile_mode\tdir_mode".
void batch_open(srv_session* s, const std::string& arg) {
  const std::vector<std::string_view> f = srv_split_tab(arg);
  int32_t max = 0, timeout = 0, del_flag = 0;
  uint32_t uid = 0, gid = 0, file_mode = 0, dir_mode = 0;
  const bool ok = f.size() == 7 && srv_parse_num(f[0], &max) && srv_parse_num(f[1], &timeout) &&
                  srv_parse_num(f[2], &del_flag) && srv_parse_num(f[3], &uid, 16) && srv_parse_num(f[4], &gid, 16) &&
                  srv_parse_num(f[5], &file_mode, 16) && srv_parse_num(f[6], &dir_mode, 16);
  if (!ok || max < 8 || max > kMfileSizeMax || del_flag < 0 || del_flag > 0xff) {
    srv_reply_err(s, VERR_INVALID_PARAMETER, "bad batch parameters");
    return;
  }
  mfile_opt opt;
  opt.max_mfile_size = static_cast<uint32_t>(max);
  opt.timeout = timeout <= 0 ? 0 : std::min(static_cast<uint32_t>(timeout), SRV_DIR_WAIT_MAX);
  opt.del_flag = static_cast<uint8_t>(del_flag);
  opt.uid = uid;
  opt.gid = gid;
  opt.strip_setid = s->srv.settings.allow_setid ? 0 : 1;
  opt.file_mode = opt.strip_setid != 0 ? os_perm_strip_setid(file_mode, false) : file_mode;
  opt.dir_mode = opt.strip_setid != 0 ? os_perm_strip_setid(dir_mode, true) : dir_mode;
  opt.root_fd = s->srv.root.fd();
  // A client that posts commands and reads no results finds the batch
  // full: the session waits for it as it waits for a request.
  opt.post_wait_ms = int64_t{s->srv.settings.read_timeout_s} * 1000;
  // Only root may give entries away, and write into a directory whatever
  // its mode; the client sets a directory's final mode when it is done.
  opt.keep_owner = geteuid() != 0 ? 1 : 0;
  opt.dirs_writable = opt.keep_owner;
  errp e;
  opt.errp = &e;
  s->dirs.mfile.reset();  // one batch at a time
  s->dirs.mfile.reset(libmfile_open(opt));
  if (!s->dirs.mfile) {
    int32_t code = e.code != 0 ? e.code : VERR_NO_MEMORY;
    srv_reply_err(s, code, verr2str(code));
    return;
  }
  srv_reply_data(s, nullptr, 0);
}

// The batch command of a text code, or 0.
int cmd_of(int code) {
  switch (code) {
    case VOZO_CODE_MFILE_READ: return MFILE_READ_FILE_LIST;
    case VOZO_CODE_MFILE_MKDIRS: return MFILE_CREATE_DIR_LIST;
    case VOZO_CODE_MFILE_WRITE: return MFILE_WRITE_FILE_LIST;
    case VOZO_CODE_MFILE_DEL_FILES: return MFILE_DEL_FILE_LIST;
    case VOZO_CODE_MFILE_DEL_DIR_FILES: return MFILE_DEL_DIR_FILES;
    case VOZO_CODE_MFILE_INIT_SYNC: return MFILE_INIT_SYNC_LIST;
    case VOZO_CODE_MFILE_HLINKS: return MFILE_CREATE_HARDLINK_LIST;
    default: return 0;
  }
}

// 10133..10141: "dir\tlist", each tab-escaped. The list, the bulk of the
// request, is unescaped straight out of the received frame into the text
// the batch's command thread takes over.
void batch_call(srv_session* s, int cmd, std::string_view arg) {
  const size_t tab = arg.find('\t');
  std::string dir;
  bool ok = tab != std::string_view::npos && arg.find('\t', tab + 1) == std::string_view::npos &&
            srv_parse_text(arg.substr(0, tab), &dir);
  std::string list;
  if (ok) {
    const std::string_view escaped = arg.substr(tab + 1);
    list.resize(escaped.size());
    list.resize(str_unescape_to(escaped, list.data()));
    ok = list.find('\0') == std::string::npos;
  }
  if (!ok) return srv_reply_err(s, VERR_INVALID_PARAMETER, "expected a directory and a list");
  if (libmfile_call_cmd(s->dirs.mfile.get(), cmd, dir.c_str(), std::move(list)) != 0) {
    // The commands before it wait for a reader that never comes: the
    // session reads no further requests and ends.
    LOG2(LOG2_WARN, kTag, "%s: batch results unread for %d s, session closed\n", s->peer_addr.c_str(),
         s->srv.settings.read_timeout_s);
    s->done = true;
    return;
  }
  srv_reply_data(s, nullptr, 0);
}

// 10132: the results of the posted command, as many as the reply takes:
// after the first ones, those that follow within kGatherMs join them, up to
// the command's end, so that a client pays one exchange for many results
// rather than one per result. The read buffer is kept for the session's
// later reads.
void batch_results(srv_session* s, int32_t olen) {
  if (olen < 2) return srv_reply_err(s, VERR_INVALID_PARAMETER, "reply buffer too small");
  raw_buf& buf = s->dirs.mfile_out;
  buf.resize(static_cast<size_t>(std::min(olen, SRV_DIR_REPLY_MAX)));
  int n = libmfile_get_list_gather(s->dirs.mfile.get(), buf.data(), static_cast<uint32_t>(buf.size()), "remote",
                                   kGatherMs);
  srv_reply_data(s, buf.data(), static_cast<size_t>(std::max(n, 0)));
}

}  // namespace

bool srv_batch_text(srv_session* s, int code, const blob_attr* data, int32_t olen) {
  if (code < VOZO_CODE_MFILE_OPEN || code > VOZO_CODE_MFILE_HLINKS) return false;
  if (code == VOZO_CODE_MFILE_OPEN) {
    batch_open(s, srv_text_of(data));
    return true;
  }
  if (!s->dirs.mfile) {
    srv_reply_err(s, VERR_INVALID_PARAMETER, "no batch open");
    return true;
  }
  if (code == VOZO_CODE_MFILE_CLOSE) {
    s->dirs.mfile.reset();
    srv_reply_data(s, nullptr, 0);
  } else if (code == VOZO_CODE_MFILE_RESULTS) {
    batch_results(s, olen);
  } else if (int cmd = cmd_of(code); cmd != 0) {
    batch_call(s, cmd, srv_text_view(data));
  } else {
    LOG2(LOG2_DBG, kTag, "text cmd=%d from %s: unsupported\n", code, s->peer_addr.c_str());
    srv_reply_err(s, VERR_NOT_SUPPORTED, VOZO_UNSUPPORTED_TEXT);
  }
  return true;
}
