// The search path of the configuration files.
#include "libconf/conf_search.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "libpal/env/exe_path.h"

namespace {

const char* env_nonempty(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

std::string with_slash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// HOME, or the password database's home of the real user.
std::string home_dir() {
  if (const char* home = env_nonempty("HOME")) return home;
  const struct passwd* pw = getpwuid(getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

}  // namespace

std::vector<std::string> conf_search_dirs() {
  std::vector<std::string> dirs;
  if (const char* dir = env_nonempty("QV_ENV_CONF_DIR")) dirs.push_back(with_slash(dir));
  if (const char* xdg = env_nonempty("XDG_CONFIG_HOME")) {
    dirs.push_back(with_slash(xdg) + "zidi/");
  } else if (std::string home = home_dir(); !home.empty()) {
    dirs.push_back(with_slash(home) + ".config/zidi/");
  }
  dirs.emplace_back("/etc/zidi/");
  std::string exe;
  if (os_exe_get_name(&exe) == 0) dirs.push_back(with_slash(os_exe_dir_of(exe)));
  return dirs;
}

std::string conf_search_file(const char* name) {
  for (const std::string& dir : conf_search_dirs()) {
    const std::string path = dir + name;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return "";
}
