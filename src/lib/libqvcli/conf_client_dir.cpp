// The profile files: where "qv_client.ini" and "qv_proxy.ini" are found
// (libconf/conf_search.h), the environment variables published from them,
// and the warning about profile files other users can read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "libconf/conf_search.h"
#include "libqvcli/conf_client.h"

namespace {

// Both empty until a directory has been resolved.
std::mutex g_mu;
std::string g_client_file;
std::string g_proxy_file;

std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The profile files keep passwords in the clear, so like a private key they
// must be readable by their owner only.
void warn_if_exposed(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  fprintf(stderr,
          "warning: %s is readable by group or others, but it holds passwords in the clear; "
          "restrict it with: chmod 600 %s\n",
          path.c_str(), path.c_str());
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int conf_client_dir_set(const char* dir) {
  if (dir == nullptr || *dir == '\0') return -1;
  std::string client = join(dir, "qv_client.ini");
  struct stat st {};
  if (stat(client.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  std::string proxy = join(dir, "qv_proxy.ini");
  setenv("QV_PROXY_FILE", proxy.c_str(), 1);
  {
    std::lock_guard lock(g_mu);
    g_client_file = client;
    g_proxy_file = proxy;
  }
  warn_if_exposed(client);
  warn_if_exposed(proxy);
  std::string cache = conf_client_get_conf_str("cache_dir");
  if (!cache.empty()) setenv("QV_CACHE", cache.c_str(), 1);
  return 0;
}

std::vector<std::string> conf_client_dir_candidates() { return conf_search_dirs(); }

std::string conf_client_not_found_text() {
  std::string text = "no qv_client.ini in ";
  const std::vector<std::string> dirs = conf_client_dir_candidates();
  for (size_t i = 0; i < dirs.size(); ++i) text += (i == 0 ? "" : i + 1 == dirs.size() ? " or " : ", ") + dirs[i];
  return text;
}

int conf_client_dir_init() {
  {
    std::lock_guard lock(g_mu);
    if (!g_client_file.empty()) return 0;
  }
  const std::string client = conf_search_file("qv_client.ini");
  // The proxy profiles: in QV_ENV_CONF_DIR, else the file QV_PROXY_FILE
  // names, else the first on the rest of the path, else beside the client
  // profiles (whose absence a named proxy profile then reports).
  std::string proxy;
  const char* conf_dir = getenv("QV_ENV_CONF_DIR");
  const char* env = getenv("QV_PROXY_FILE");
  if (conf_dir != nullptr && *conf_dir != '\0' && is_regular(join(conf_dir, "qv_proxy.ini"))) {
    proxy = join(conf_dir, "qv_proxy.ini");
  } else if (env != nullptr && *env != '\0') {
    proxy = env;
  } else {
    proxy = conf_search_file("qv_proxy.ini");
    if (proxy.empty() && !client.empty()) proxy = client.substr(0, client.rfind('/') + 1) + "qv_proxy.ini";
  }
  if (!proxy.empty()) setenv("QV_PROXY_FILE", proxy.c_str(), 1);
  {
    std::lock_guard lock(g_mu);
    g_client_file = client;
    g_proxy_file = proxy;
  }
  if (!proxy.empty()) warn_if_exposed(proxy);
  if (client.empty()) return -1;
  warn_if_exposed(client);
  std::string cache = conf_client_get_conf_str("cache_dir");
  if (!cache.empty()) setenv("QV_CACHE", cache.c_str(), 1);
  return 0;
}

std::string conf_client_file() {
  std::lock_guard lock(g_mu);
  return g_client_file;
}

std::string conf_client_proxy_file() {
  std::lock_guard lock(g_mu);
  return g_proxy_file;
}

std::string conf_client_get_conf_str(const char* key) {
  if (key == nullptr) return "";
  if (std::string(key) == "cache_dir") {
    const char* env = getenv("QV_CACHE");
    if (env != nullptr) return env;
  }
  std::string file = conf_client_file();
  conf_ptr h(file.empty() ? nullptr : conf_load(file.c_str()));
  const char* v = conf_get_str(h.get(), "conf", key, "");
  return v != nullptr ? v : "";
}
