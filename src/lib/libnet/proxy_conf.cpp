// Proxy selection (proxy URL, stored profile, http_proxy with no_proxy) and
// the proxy profile file.
#include "libnet/proxy_conf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libconf/conf.h"
#include "libnet/url.h"
#include "liblog/log2.h"
#include "libpal/hash/hash_text.h"

namespace {

constexpr const char* kTag = "net";

const char* proto_name_of(int32_t id) {
  switch (id) {
    case NET_PROXY_HTTP:
      return "http";
    case NET_PROXY_SOCKS4:
      return "socks4";
    case NET_PROXY_SOCKS5:
      return "socks5";
    default:
      return "unkown";
  }
}

// Checks the fields every source must give and copies them into `out`.
int check_copy(const net_proxy_opts& in, net_proxy_opts* out, errp* e) {
  if (in.host.empty()) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy ip is empty");
    return -1;
  }
  if (in.port == 0) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy port is empty");
    return -1;
  }
  *out = in;
  return 0;
}

// Settings from a proxy URL text. 0 or -1 (e).
int from_url(const char* text, net_proxy_opts* out, errp* e) {
  url_info u;
  url_parser(&u, text);
  net_proxy_opts p;
  p.proto = conf_proxy_2_id(u.protocol.c_str(), e);
  if (p.proto < 0) return -1;
  p.proto_name = u.protocol;
  p.host = u.host;
  p.port = u.port;
  p.user = u.user;
  p.passwd = u.passwd;
  return check_copy(p, out, e);
}

const char* env_nonempty(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

int conf_proxy_2_id(const char* name, errp* e) {
  const std::string n = name != nullptr ? name : "";
  for (int32_t id : {NET_PROXY_HTTP, NET_PROXY_SOCKS4, NET_PROXY_SOCKS5})
    if (n == proto_name_of(id)) return id;
  ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy protocol [%s] Unsupported", n.c_str());
  return -1;
}

std::string proxy_shown_url(const net_proxy_opts& p) {
  std::string s = p.proto_name + "://";
  if (!p.user.empty()) s += p.user + "@";
  return s + p.host + ":" + std::to_string(p.port);
}

int conf_proxy_get(const char* proxy_url, const char* proxy_name, const char* dest_host, net_proxy_opts* out,
                   errp* e) {
  if (proxy_url != nullptr && *proxy_url != '\0') return from_url(proxy_url, out, e);
  if (proxy_name != nullptr && *proxy_name != '\0') {
    const char* file = env_nonempty("QV_PROXY_FILE");
    if (file == nullptr) {
      ERRP_SET(e, VERR_INVALID_PARAMETER, "%%QV_ENV_PROXY_FILE%% Is NULL");
      return -1;
    }
    net_proxy_opts p;
    if (conf_proxy_load(file, proxy_name, &p, nullptr, e) != 0) return -1;
    LOG2(LOG2_DBG, kTag, "use proxy=%s [%s]\n", proxy_name, proxy_shown_url(p).c_str());
    return check_copy(p, out, e);
  }
  const char* env = env_nonempty("http_proxy");
  if (env == nullptr) return 1;
  // Users of http_proxy expect no_proxy to exempt hosts from it.
  const char* no = env_nonempty("no_proxy");
  if (no == nullptr) no = env_nonempty("NO_PROXY");
  if (no != nullptr && dest_host != nullptr && proxy_no_proxy_match(no, dest_host)) {
    LOG2(LOG2_DBG, kTag, "no_proxy exempts [%s] from http_proxy\n", dest_host);
    return 1;
  }
  net_proxy_opts p;
  if (from_url(env, &p, e) != 0) return -1;
  LOG2(LOG2_DBG, kTag, "use http_proxy=%s\n", proxy_shown_url(p).c_str());
  *out = p;
  return 0;
}

int conf_proxy_load(const char* file, const char* name, net_proxy_opts* out, std::string* url_out, errp* e) {
  // A file that cannot be read is named with the reason, in one line (the
  // INI loader would add its own on standard error).
  if (file == nullptr || access(file, R_OK) != 0) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "conf_load [%s] failed: %s", file != nullptr ? file : "",
             file != nullptr ? strerror(errno) : "no file");
    return -1;
  }
  conf_ptr h(conf_load(file));
  if (!h) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "conf_load [%s] failed", file != nullptr ? file : "");
    return -1;
  }
  if (name == nullptr || !conf_has_section(h.get(), name)) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy name [%s] does not exist", name != nullptr ? name : "");
    return -1;
  }
  auto get = [&](const char* key) {
    const char* v = conf_get_str(h.get(), name, key, "");
    return std::string(v != nullptr ? v : "");
  };
  net_proxy_opts p;
  p.proto_name = get("proto");
  p.proto = conf_proxy_2_id(p.proto_name.c_str(), e);
  if (p.proto < 0) return -1;
  p.host = get("ip");
  const int port = conf_get_int(h.get(), name, "port", 0);
  p.port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
  p.user = get("user");
  const std::string hex = get("pwd");
  std::string pwd(hex.size() / 2, '\0');
  if (hex.size() % 2 != 0 || !hash_text_get_hex(hex, reinterpret_cast<uint8_t*>(pwd.data()), pwd.size())) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy pwd [%s] invalid", name);
    return -1;
  }
  p.passwd = pwd;
  if (url_out != nullptr) {
    *url_out = p.proto_name + "://";
    if (!p.user.empty() && !p.passwd.empty()) *url_out += p.user + ":" + p.passwd + "@";
    *url_out += p.host + ":" + std::to_string(p.port);
  }
  *out = p;
  return 0;
}

int conf_proxy_save(const char* file, const char* name, const net_proxy_opts* p) {
  conf_ptr h(conf_create_load(file));
  if (!h) {
    LOG2(LOG2_ERR, kTag, "conf_create_load %s failed\n", file != nullptr ? file : "");
    return -1;
  }
  std::string hex;
  hash_text_put_hex(hex, reinterpret_cast<const uint8_t*>(p->passwd.data()), p->passwd.size());
  conf_set_str(h.get(), name, "proto", proto_name_of(p->proto));
  conf_set_str(h.get(), name, "ip", p->host.c_str());
  conf_set_int(h.get(), name, "port", p->port);
  conf_set_str(h.get(), name, "user", p->user.c_str());
  conf_set_str(h.get(), name, "pwd", hex.c_str());
  const int r = conf_save(h.get());
  // Hexadecimal hides nothing: keep the file to its owner.
  if (r == 0) chmod(file, 0600);
  return r;
}
