// Loading the user store (see srv_users.h).
#include "libqvsrv/srv_users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>

#include "libconf/conf.h"
#include "libpal/basic/errno_text.h"
#include "libpal/os/beneath.h"

namespace {

constexpr size_t kMaxFile = 1 << 20;

// The whole file behind `fd`, at most kMaxFile bytes; false on a read error.
bool read_all(int fd, std::string* out) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kMaxFile) {
      errno = EFBIG;
      return false;
    }
  }
}

// The number of the first line that the INI reader would report as a syntax
// error (it logs such a line whole, and here it may hold a password), or 0.
int first_bad_line(std::string_view data) {
  int lineno = 0;
  while (!data.empty()) {
    ++lineno;
    size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) continue;
    line = line.substr(b);
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return lineno;
  }
  return 0;
}

}  // namespace

int srv_users::load(const std::string& path, errp* e) {
  os_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char text[256];
  if (!fd) {
    ERRP_SET(e, os_verr_get(errno), "users file %s: %s", path.c_str(), os_errno_str(errno, text, sizeof text));
    return -1;
  }
  // The mode is checked on the descriptor that is read, so a file swapped in
  // between cannot slip through.
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    ERRP_SET(e, os_verr_get(errno), "users file %s: %s", path.c_str(), os_errno_str(errno, text, sizeof text));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "users file %s is not a regular file", path.c_str());
    return -1;
  }
  if ((st.st_mode & 077) != 0) {
    ERRP_SET(e, VERR_ACCESS_DENIED,
             "users file %s can be read by group or others (mode %03o); it holds passwords: chmod 600 it",
             path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
    return -1;
  }
  std::string data;
  if (!read_all(fd.get(), &data)) {
    ERRP_SET(e, os_verr_get(errno), "users file %s: %s", path.c_str(), os_errno_str(errno, text, sizeof text));
    return -1;
  }
  if (int bad = first_bad_line(data); bad != 0) {
    ERRP_SET(e, VERR_PARSE_ERROR, "users file %s: line %d is not a section, a key=value line or a comment",
             path.c_str(), bad);
    return -1;
  }
  conf_ptr conf(conf_load_str(data.c_str(), CONF_TYPE_INI));
  if (!conf) {
    ERRP_SET(e, VERR_PARSE_ERROR, "users file %s cannot be parsed", path.c_str());
    return -1;
  }
  users_.clear();
  for (const std::string& user : conf_sections(conf.get())) {
    const char* pw = conf_get_str(conf.get(), user.c_str(), "passwd", nullptr);
    if (pw == nullptr || user.empty()) continue;
    if (*pw == '\0') {
      ERRP_SET(e, VERR_INVALID_PARAMETER, "users file %s: user %s has an empty passwd", path.c_str(), user.c_str());
      return -1;
    }
    users_[user] = pw;
  }
  if (users_.empty()) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "users file %s names no user with a passwd", path.c_str());
    return -1;
  }
  return 0;
}

bool srv_users::password(const std::string& user, std::string* passwd) const {
  auto it = users_.find(user);
  if (it == users_.end()) return false;
  *passwd = it->second;
  return true;
}
