// Endpoint set-up: classification of one side of a run.
#include "libcdir/endpoint.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint_remote.h"
#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/err/verr.h"
#include "libpal/os/statfs.h"
#include "libnet/url_query.h"
#include "libqvcli/conf_client.h"

namespace {

// Absolute, "/"-separated form of a local path: relative paths are taken
// from the working directory, runs of "/" and "." components are dropped,
// and so is a trailing "/" (except for the root itself).
std::string local_root_path(std::string path) {
  // The scan below needs an absolute path, so a relative one gets the working directory in front:
  // "in/x" under "/srv" becomes "/srv/in/x". An empty text becomes "/srv/" and so names the
  // working directory itself.
  if (path.empty() || path.front() != '/') {
    std::vector<char> cwd(4096);
    if (getcwd(cwd.data(), cwd.size()) != nullptr) path = std::string(cwd.data()) + "/" + path;
  }
  std::string out;
  size_t pos = 0;
  // Each part kept is written back with a single "/" before it: "/data//a/./b/" gives "/data/a/b".
  // A ".." part stays as it stands, and links are not resolved.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + pos, end - pos);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    pos = end + 1;
  }
  // Nothing is left over for "/" or "/./", which both mean the root.
  return out.empty() ? "/" : out;
}

// Resolves a user or group name of the destination into its id.
bool lookup_uid(const std::string& name, uint32_t* id) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // For an unknown name the call may return 0 and leave `found` null, so both are tested. The id
  // is copied out before `buf`, which holds the strings of the record, goes away.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  *id = found->pw_uid;
  return true;
}

bool lookup_gid(const std::string& name, uint32_t* id) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  *id = found->gr_gid;
  return true;
}

// The destination's default owner: a configured name must exist here.
int resolve_default_owner(libcdir_ctx* ctx, errp* e) {
  // An empty name is skipped and leaves the id that the context already holds.
  if (!ctx->default_uname.empty()) {
    if (!lookup_uid(ctx->default_uname, &ctx->default_uid)) {
      LOG2(LOG2_ERR, "cdir", "uid name=[%s] not exist", ctx->default_uname.c_str());
      ERRP_SET(e, VERR_GENERAL_FAILURE, "uid name=[%s] not exist", ctx->default_uname.c_str());
      return -1;
    }
  }
  LOG2(LOG2_DBG, "cdir", "ctx->default_uid=%u", ctx->default_uid);
  if (!ctx->default_gname.empty()) {
    if (!lookup_gid(ctx->default_gname, &ctx->default_gid)) {
      LOG2(LOG2_ERR, "cdir", "gid name=[%s] not exist", ctx->default_gname.c_str());
      ERRP_SET(e, VERR_GENERAL_FAILURE, "gid name=[%s] not exist", ctx->default_gname.c_str());
      return -1;
    }
  }
  LOG2(LOG2_DBG, "cdir", "ctx->default_gid=%u", ctx->default_gid);
  return 0;
}

int local_setup(libcdir_ctx* ctx, cdir_side* side, errp* e) {
  if (os_ldirent(side->root.c_str(), 0, &side->root_stat) != 0) {
    const int saved = errno;
    const int32_t code = os_verr_get(saved);
    if (code != VERR_FILE_NOT_FOUND && code != VERR_PATH_NOT_FOUND) {
      errno = saved;
      LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "stat [%s] eno=%d error: ", side->root.c_str(), code);
      char text[256];
      ERRP_SET(e, code, "%s: %s", side->root.c_str(), os_errno_str(saved, text, sizeof text));
      return -1;
    }
    side->not_exist = 1;
    ERRP_SET(e, code, "%s: %s", side->root.c_str(), verr2str(code));
  }
  if (os_statfs(side->root.c_str(), &side->statfs) != 0) {
    const int saved = errno;
    const int32_t code = os_verr_get(saved);
    errno = saved;
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "statfs [%s] eno=%d error: ", side->root.c_str(), code);
    char text[256];
    ERRP_SET(e, code, "%s: %s", side->root.c_str(), os_errno_str(saved, text, sizeof text));
    return -1;
  }
  side->is_posix = 1;
  if (side == &ctx->dst) return resolve_default_owner(ctx, e);
  return 0;
}

// A proxy profile named without a profile directory: there is no
// qv_proxy.ini to read it from (it lives beside qv_client.ini). Says where
// zidi looked; true when the run cannot go on.
bool proxy_profile_unreadable(const std::string& url, errp* e) {
  const std::string name = url_get_query_str(url.c_str(), "proxy", "");
  if (name.empty() || !url_get_query_str(url.c_str(), "proxy_url", "").empty()) return false;
  const char* file = getenv("QV_PROXY_FILE");
  if (file != nullptr && *file != '\0') return false;
  ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy=%s: %%QV_ENV_PROXY_FILE%% Is NULL: qv_proxy.ini is read beside "
           "qv_client.ini, and there is %s", name.c_str(), conf_client_not_found_text().c_str());
  return true;
}

}  // namespace

namespace {

// Up to `pause_ms` after `since_ms` (monotonic) in slices that look at the
// engine's stop test. False when the run stops.
bool pause_until(libcdir_ctx* ctx, int64_t since_ms, int64_t pause_ms) {
  constexpr int64_t kSlice = 100;
  for (;;) {
    if (cdir_need_exit(ctx)) return false;
    // The pause counts from `since_ms`, not from this call: after a read of 300 ms a pause of 1000
    // ms has 700 left, slept in slices of at most 100. A read that took longer than the pause is
    // followed by no sleep.
    const int64_t left = since_ms + pause_ms - os_clock_ms();
    if (left <= 0) return true;
    os_sleep_ms(static_cast<uint32_t>(std::min(left, kSlice)));
  }
}

}  // namespace

int endpoint_wait_read(libcdir_ctx* ctx, bool local, const std::function<int()>& read,
                       const std::function<void()>& on_timeout) {
  constexpr int64_t kRemotePauseMs = 1000;
  // Set once, as the first data ends the call; the limit therefore covers one unbroken wait.
  const int64_t start = os_clock_ms();
  for (;;) {
    const int64_t asked = os_clock_ms();
    const int ret = read();
    if (ret < 0) return -1;
    if (ret > 0) return ret;
    // Tested before the time-out, so that a run already stopping does not also log and record one.
    if (cdir_need_exit(ctx)) return -1;
    if (os_clock_ms() - start >= ctx->max_read_timeout) {
      on_timeout();
      cdir_verr_check(ctx, VERR_TIMEOUT);
      return -1;
    }
    if (local) {
      os_sleep_ms(1);
    } else if (!pause_until(ctx, asked, kRemotePauseMs)) {
      return -1;
    }
  }
}

int url_init_resolve(cdir_side* side, const char* text, uint32_t read_timeout, errp* e) {
  side->url = text;
  side->read_timeout = read_timeout != 0 ? read_timeout : 5;
  std::string resolved;
  if (conf_client_url_resolve(text, &resolved, e) != 0) return -1;
  for (char& c : resolved) {
    if (c == '\\') c = '/';
  }
  side->is_local = resolved.find("://") == std::string::npos ? 1 : 0;
  if (side->is_local == 0 && proxy_profile_unreadable(resolved, e)) return -1;
  if (side->is_local == 0) {
    // The side's connections wait for a reply as long as the engine waits
    // for endpoint data; the other time-outs come from the client settings.
    conf_client_apply_timeouts(&resolved);
    url_set_query_int(resolved, "read_timeout", static_cast<int>(side->read_timeout), URL_QUERY_SET_ALWAYS);
    side->url_resolved = std::move(resolved);
    url_parser(&side->uinfo, side->url_resolved.c_str());
    return 0;
  }
  side->root = local_root_path(resolved);
  side->url_resolved = side->root;
  url_parser(&side->uinfo, side->root.c_str());
  return 0;
}

int url_init_get_info(libcdir_ctx* ctx, cdir_side* side, errp* e) {
  if ((side->is_local == 0 ? endpoint_remote_setup(ctx, side, e) : local_setup(ctx, side, e)) != 0) return -1;
  if (side->not_exist == 0) side->is_dir = (side->root_stat.type & OS_TYPE_MASK) == OS_TYPE_DIR ? 1 : 0;
  side->was_missing = side->not_exist;
  return 0;
}

int url_init_and_get_info(libcdir_ctx* ctx, cdir_side* side, const char* text, uint32_t read_timeout, errp* e) {
  if (url_init_resolve(side, text, read_timeout, e) != 0) return -1;
  return url_init_get_info(ctx, side, e);
}
