// Path operations on the server: each builds its text with the paths
// tab-escaped (composite names with their NUL separators escaped too) and
// sends it on the file-ioctl transport of the client context.
#include "libqvsd/vozo_cli_path.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "libpal/string/str_escape.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cmd.h"

namespace {

// Removals by path are known to servers from this version on.
constexpr const char* kVerRemove2 = "1.7.8";

int finish(vozo_cli* c, int st) {
  vozo_cli_set_last_error(c, st);
  return st == VOZO_OK ? 0 : -1;
}

// "\t<type>\t<mode>\t<attrib>\t<ctime>\t<mtime>\t<atime>\t<uid>\t<gid>" of
// 10038 and 10040.
std::string meta_fields(const vozo_meta& m) {
  char buf[160];
  snprintf(buf, sizeof buf, "\t%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u", m.type, m.mode, m.attrib,
           static_cast<unsigned long long>(m.ctime), static_cast<unsigned long long>(m.mtime),
           static_cast<unsigned long long>(m.atime), m.uid, m.gid);
  return buf;
}

int send(vozo_cli* c, int code, const std::string& text) { return finish(c, cli_file_ioctl(c, 0, code, text)); }

}  // namespace

int vozo_cli_create(vozo_cli* c, const std::string& path, const std::string& link, const vozo_meta& meta) {
  return send(c, VOZO_CODE_CREATE, str_escape_tab(path) + "\t" + str_escape_tab(link) + meta_fields(meta));
}

int vozo_cli_create_zz(vozo_cli* c, const std::string& path_zz, const std::string& link, const vozo_meta& meta) {
  // The first part alone is a plain path; c_str() ends the name for sure.
  const size_t first = path_zz.find('\0');
  if (first == std::string::npos || first + 1 >= path_zz.size() || path_zz[first + 1] == '\0')
    return vozo_cli_create(c, path_zz.substr(0, first), link, meta);
  std::string esc(path_zz.size() * 4 + 8, '\0');
  const int n = str_escape_tab_zz_buf(path_zz.c_str(), path_zz.size() + 1, esc.data(), esc.size());
  if (n < 0) {
    ERRP_SET(&c->err, VERR_INVALID_PARAMETER, "composite path without its end");
    return -1;
  }
  esc.resize(static_cast<size_t>(n));
  return send(c, VOZO_CODE_CREATE_ZZ, esc + "\t" + str_escape_tab(link) + meta_fields(meta));
}

int vozo_cli_set_meta(vozo_cli* c, const std::string& path, const vozo_meta& meta) {
  return send(c, VOZO_CODE_SET_META, str_escape_tab(path) + meta_fields(meta));
}

namespace {

std::string utime_text(const std::string& path, os_time atime, os_time mtime, os_time ctime) {
  char buf[160];
  snprintf(buf, sizeof buf, "\t%lu\t%lu\t%lu\t%u\t%u\t%u", static_cast<unsigned long>(atime.sec),
           static_cast<unsigned long>(mtime.sec), static_cast<unsigned long>(ctime.sec),
           static_cast<unsigned>(atime.nsec), static_cast<unsigned>(mtime.nsec), static_cast<unsigned>(ctime.nsec));
  return str_escape_tab(path) + buf;
}

}  // namespace

int vozo_cli_utime(vozo_cli* c, const std::string& path, os_time atime, os_time mtime, os_time ctime, bool follow) {
  return send(c, follow ? VOZO_CODE_UTIME : VOZO_CODE_LUTIME, utime_text(path, atime, mtime, ctime));
}

int vozo_cli_lutime_deferred(vozo_cli* c, const std::string& path, os_time atime, os_time mtime) {
  // Outcomes of other kinds first; the deferred ones stay small.
  const bool others = std::any_of(c->inflight.begin(), c->inflight.end(),
                                  [](const vozo_inflight& w) { return w.kind != vozo_inflight::DEFERRED; });
  if (others || !vozo_cli_may_send(c, 4096, 4096 + 64)) vozo_cli_settle(c);
  vozo_inflight w;
  w.kind = vozo_inflight::DEFERRED;
  w.answer_max = 4096 + 64;
  const int st = cli_file_ioctl_send(c, 0, VOZO_CODE_LUTIME, utime_text(path, atime, mtime, os_time{}), w);
  vozo_cli_set_last_error(c, st);
  return st;
}

int vozo_cli_mkdirs(vozo_cli* c, const std::string& path) { return send(c, VOZO_CODE_MKDIRS, str_escape_tab(path)); }

int vozo_cli_remove2(vozo_cli* c, const std::string& path, int flag) {
  if (vozo_cli_need_ver(c, kVerRemove2) != 0) return -1;
  return send(c, VOZO_CODE_REMOVE2, str_escape_tab(path) + "\t" + std::to_string(flag));
}

int vozo_cli_rmdir2(vozo_cli* c, const std::string& path, int flag) {
  if (vozo_cli_need_ver(c, kVerRemove2) != 0) return -1;
  return send(c, VOZO_CODE_RMDIR2, str_escape_tab(path) + "\t" + std::to_string(flag));
}
