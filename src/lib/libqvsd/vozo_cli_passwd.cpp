// The client's password source (see vozo_cli_passwd.h).
#include "libqvsd/vozo_cli_passwd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "liblog/log2.h"
#include "libnet/url_query.h"
#include "libpal/basic/errno_text.h"
#include "libpal/vfile/os_file.h"

namespace {

constexpr const char* kTag = "sdcli";
constexpr size_t kPasswdMax = 255;

// Says once per file that others may read it.
void warn_readable(const std::string& path, mode_t mode) {
  static std::mutex mu;
  static std::set<std::string> warned;  // guarded by mu
  std::lock_guard<std::mutex> lock(mu);
  if (!warned.insert(path).second) return;
  fprintf(stderr, "warning: %s holds a password and others may read it (mode %03o): chmod 600 it\n", path.c_str(),
          static_cast<unsigned>(mode & 0777));
  LOG2(LOG2_WARN, kTag, "pwd_file %s can be read by others\n", path.c_str());
}

int read_pwd_file(const std::string& path, std::string* out, errp* e) {
  struct stat sb {};
  char text[128];
  if (stat(path.c_str(), &sb) != 0) {
    ERRP_SET(e, VERR_ACCESS_DENIED, "pwd_file=%s: %s", path.c_str(), os_errno_str(errno, text, sizeof text));
    return -1;
  }
  if ((sb.st_mode & 077) != 0) warn_readable(path, sb.st_mode);
  std::optional<std::string> all = os_file_read_all(path.c_str(), nullptr);
  if (!all) {
    ERRP_SET(e, VERR_ACCESS_DENIED, "pwd_file=%s: cannot be read", path.c_str());
    return -1;
  }
  // The first line, without its line end (a file written by an editor ends
  // with one, perhaps with a carriage return before it).
  std::string line = all->substr(0, all->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kPasswdMax) line.resize(kPasswdMax);
  *out = std::move(line);
  return 0;
}

}  // namespace

int vozo_cli_password(const url_info& u, const char* url, std::string* out, errp* e) {
  out->clear();
  if (!u.passwd.empty() || u.user.empty()) {
    *out = u.passwd;
    return 0;
  }
  const std::string file = url_get_query_str(url, "pwd_file", "");
  if (!file.empty()) return read_pwd_file(file, out, e);
  if (const char* env = getenv("ZIDI_PASSWORD"); env != nullptr) *out = std::string(env).substr(0, kPasswdMax);
  return 0;
}
