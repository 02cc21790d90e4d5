// Client profiles: reading and writing the "session/<name>" sections of the
// profile file, turning a profile into a URL, and resolving "///name/path"
// endpoints. Nothing here logs a URL or a password.
#include <algorithm>
#include <cstring>
#include <string>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libnet/url.h"
#include "libnet/url_query.h"
#include "libpal/os/private_file.h"
#include "libqvcli/conf_client.h"

namespace {

// Keeps client connection profiles as sections of one profile file and turns them into connection
// URLs. Functions that need the file load it anew, so no loaded data is shared between calls, and
// edits change only the loaded handle until conf_save is called. Resolving a named endpoint reads
// its profile, builds the URL from it, then adds the query and path of the endpoint text.
constexpr const char* kMissing = "error_val!!!";

std::string section_of(const char* name) { return std::string("session/") + name; }

// A null value becomes "", since a std::string must not be built from null. Longer values are cut
// without notice: "0644" with max 3 gives "064".
std::string get(conf_handle* h, const std::string& section, const char* key, const char* def, size_t max) {
  const char* v = conf_get_str(h, section.c_str(), key, def);
  return std::string(v != nullptr ? v : "").substr(0, max);
}

// Loads the profile file for editing, creating it readable by its owner
// only when it does not exist yet.
conf_ptr load_for_edit() {
  std::string file = conf_client_file();
  if (!file.empty()) os_create_private_file(file.c_str());
  conf_ptr h(conf_create_load(file.c_str()));
  if (h == nullptr) LOG2(LOG2_ERR, "qvcli", "conf_create_load [%s] fail\n", file.c_str());
  return h;
}

// Unlike load_for_edit, this does not create the file first; deleting and renaming need a section
// that is already there.
conf_ptr load_existing() {
  std::string file = conf_client_file();
  conf_ptr h(conf_load(file.c_str()));
  if (h == nullptr) LOG2(LOG2_ERR, "qvcli", "conf_load %s failed\n", file.c_str());
  return h;
}

}  // namespace

int conf_client_get_info(const char* name, client_profile* out, errp* e) {
  if (name == nullptr) name = "";
  std::string file = conf_client_file();
  if (file.empty()) {
    ERRP_SET(e, -1, "profile '%s': %s", name, conf_client_not_found_text().c_str());
    return -1;
  }
  conf_ptr h(conf_load(file.c_str()));
  if (h == nullptr) {
    ERRP_SET(e, -1, "conf_load [%s] failed", file.c_str());
    return -1;
  }
  std::string section = section_of(name);
  std::string prot = get(h.get(), section, "prot", kMissing, 255);
  if (prot == kMissing) {
    ERRP_SET(e, -1, "'%s' does not exist in %s", name, file.c_str());
    return -1;
  }
  client_profile p;
  p.name = std::string(name).substr(0, 255);
  if (prot == "qvp") {
    p.type = CLIENT_PROFILE_REMOTE;
    p.host = get(h.get(), section, "ip", kMissing, 255);
    if (p.host == kMissing) {
      ERRP_SET(e, -1, "Failed to get ip");
      return -1;
    }
    p.use_ssl = static_cast<uint8_t>(conf_get_int(h.get(), section.c_str(), "use_ssl", 0));
    p.port = get(h.get(), section, "port", "", 31);
    p.user = get(h.get(), section, "user", "", 255);
    p.pwd = get(h.get(), section, "pwd", "", 255);
    p.pwd_file = get(h.get(), section, "pwd_file", "", 4096);
    p.bs = get(h.get(), section, "bs", "2M", 7);
    p.fmod = get(h.get(), section, "fmod", "644", 3);
    p.dmod = get(h.get(), section, "dmod", "755", 3);
    p.proxy = get(h.get(), section, "proxy", "", 255);
    p.ca_file = get(h.get(), section, "ca_file", "", 4096);
    p.tls_pin = get(h.get(), section, "tls_pin", "", 255);
    p.login = get(h.get(), section, "login", "", 31);
  } else if (prot == "net") {
    p.type = CLIENT_PROFILE_NETWORK;
  } else if (prot == "loc") {
    p.type = CLIENT_PROFILE_LOCAL;
  } else {
    ERRP_SET(e, -1, "Unsupported protocol [%s]", prot.c_str());
    return -1;
  }
  *out = std::move(p);
  return 0;
}

std::string conf_client_to_url(const client_profile& p) {
  if (p.type == CLIENT_PROFILE_LOCAL) return "loc://";
  if (p.type == CLIENT_PROFILE_NETWORK) return "net://" + p.name;
  if (p.type != CLIENT_PROFILE_REMOTE) return "";
  std::string url = p.use_ssl ? "qvps://" : "qvp://";
  if (!p.user.empty()) {
    url += p.user;
    if (!p.pwd.empty()) url += ":" + p.pwd;
    url += "@";
  }
  std::string host = p.host;
  std::replace(host.begin(), host.end(), '_', ':');
  url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  bool default_port = (p.use_ssl == 0 && p.port == "QVP_DEF_PORT") || (p.use_ssl == 1 && p.port == "QVPS_DEF_PORT");
  if (!p.port.empty() && !default_port) url += ":" + p.port;
  if (!p.proxy.empty()) url_set_query(url, "proxy", p.proxy.c_str(), true, URL_QUERY_SET_ALWAYS);
  // How a TLS server is checked (see libnet/ssl_cli.h).
  if (!p.ca_file.empty()) url_set_query(url, "ca_file", p.ca_file.c_str(), true, URL_QUERY_SET_ALWAYS);
  if (!p.tls_pin.empty()) url_set_query(url, "tls_pin", p.tls_pin.c_str(), true, URL_QUERY_SET_ALWAYS);
  if (!p.login.empty()) url_set_query(url, "login", p.login.c_str(), true, URL_QUERY_SET_ALWAYS);
  if (!p.pwd_file.empty()) url_set_query(url, "pwd_file", p.pwd_file.c_str(), true, URL_QUERY_SET_ALWAYS);
  return url;
}

int conf_client_url_resolve(const char* text, std::string* out, errp* e) {
  std::string clean = url_clean_text(text != nullptr ? text : "");
  // Text without the leading "///" names no profile and is handed back merely cleaned, without
  // reading the profile file.
  if (clean.compare(0, 3, "///") != 0) {
    *out = clean;
    return 0;
  }
  std::string name, path, url;
  url_split_name(clean.c_str(), &name, &path, true);
  if (!name.empty()) {
    client_profile p;
    if (conf_client_get_info(name.c_str(), &p, e) != 0) return -1;
    url = conf_client_to_url(p);
    // A local profile adds nothing to the address, so the path is appended to an empty URL, just
    // as when the endpoint has no name.
    if (url.compare(0, 6, "loc://") == 0) url.clear();
  }
  // The query is split off before the path is appended, so that it joins the options already taken
  // from the profile, such as proxy or ca_file, instead of ending up inside the path.
  size_t q = path.find('?');
  if (q != std::string::npos) {
    url_append_query(url, path.c_str() + q + 1);
    path.resize(q);
  }
  url_append_path(url, path.c_str());
  *out = url_clean_text(url.c_str());
  return 0;
}

int conf_client_apply_timeouts(std::string* url) {
  std::string file = conf_client_file();
  conf_ptr h(file.empty() ? nullptr : conf_load(file.c_str()));
  struct {
    const char* key;
    int def;
  } const timeouts[] = {{"connect_timeout", 6}, {"read_timeout", 15}, {"write_timeout", 8}};
  // A failure is remembered but does not stop the loop, so the remaining timeouts are still tried.
  int rc = 0;
  for (const auto& t : timeouts) {
    int v = conf_get_int(h.get(), "conf", t.key, t.def);
    // A timeout already in the URL wins over the configured one; that is why this does not use
    // URL_QUERY_SET_ALWAYS.
    if (url_set_query_int(*url, t.key, v, URL_QUERY_SET_NOT_EXIST) != 0) rc = -1;
  }
  return rc;
}

int conf_client_set_info(const client_profile& p) {
  if (p.type != CLIENT_PROFILE_NETWORK && p.type != CLIENT_PROFILE_REMOTE) {
    LOG2(LOG2_ERR, "qvcli", "cc->prot=%d error\n", p.type);
    return -1;
  }
  conf_ptr h = load_for_edit();
  if (h == nullptr) return -1;
  std::string s = section_of(p.name.c_str());
  if (p.type == CLIENT_PROFILE_NETWORK) {
    conf_set_str(h.get(), s.c_str(), "prot", "net");
  } else {
    conf_set_str(h.get(), s.c_str(), "prot", "qvp");
    conf_set_str(h.get(), s.c_str(), "ip", p.host.c_str());
    conf_set_int(h.get(), s.c_str(), "use_ssl", p.use_ssl);
    conf_set_str(h.get(), s.c_str(), "port", p.port.c_str());
    conf_set_str(h.get(), s.c_str(), "user", p.user.c_str());
    conf_set_str(h.get(), s.c_str(), "pwd", p.pwd.c_str());
    if (!p.pwd_file.empty()) conf_set_str(h.get(), s.c_str(), "pwd_file", p.pwd_file.c_str());
    conf_set_str(h.get(), s.c_str(), "bs", p.bs.c_str());
    conf_set_str(h.get(), s.c_str(), "fmod", p.fmod.c_str());
    conf_set_str(h.get(), s.c_str(), "dmod", p.dmod.c_str());
    conf_set_str(h.get(), s.c_str(), "proxy", p.proxy.c_str());
    conf_set_str(h.get(), s.c_str(), "ca_file", p.ca_file.c_str());
    conf_set_str(h.get(), s.c_str(), "tls_pin", p.tls_pin.c_str());
    if (!p.login.empty()) conf_set_str(h.get(), s.c_str(), "login", p.login.c_str());
  }
  return conf_save(h.get());
}

// Tests for the section alone, so a section without prot exists here although conf_client_get_info
// reports it as missing.
bool conf_client_is_exist(const char* name) {
  std::string file = conf_client_file();
  conf_ptr h(file.empty() ? nullptr : conf_load(file.c_str()));
  return conf_has_section(h.get(), section_of(name != nullptr ? name : "").c_str());
}

int conf_client_del(const char* name) {
  conf_ptr h = load_existing();
  if (h == nullptr || name == nullptr) return -1;
  // When nothing was deleted, this returns before the save and the file is not rewritten.
  if (conf_del_section(h.get(), section_of(name).c_str()) != 0) return -1;
  return conf_save(h.get());
}

int conf_client_copy_move(const char* from, const char* to) {
  conf_ptr h = load_existing();
  if (h == nullptr || from == nullptr || to == nullptr) return -1;
  // Both names get the "session/" prefix, so the section stays among the profiles that
  // conf_walk_item lists.
  if (conf_rename_section(h.get(), section_of(from).c_str(), section_of(to).c_str()) != 0) return -1;
  return conf_save(h.get());
}

// Listing can also write: the "localhost" and "network" profiles are added when absent, so the
// file must be loaded for editing.
std::vector<std::string> conf_walk_item() {
  conf_ptr h = load_for_edit();
  if (h == nullptr) return {};
  bool changed = false;
  for (const auto& [name, prot] : {std::pair{"localhost", "loc"}, std::pair{"network", "net"}}) {
    std::string s = section_of(name);
    // An existing section of that name is kept as it is, even when its prot differs.
    if (conf_has_section(h.get(), s.c_str())) continue;
    conf_set_str(h.get(), s.c_str(), "prot", prot);
    changed = true;
  }
  // Saving only after a change keeps repeated listings from rewriting the file. The result is not
  // checked, and the names below come from the loaded handle either way.
  if (changed) conf_save(h.get());
  std::vector<std::string> names;
  for (const auto& s : conf_sections(h.get())) {
    // 8 is the length of "session/": "session/network" gives "network", while sections such as
    // "conf" are skipped.
    if (s.compare(0, 8, "session/") == 0) names.push_back(s.substr(8));
  }
  return names;
}
