// Client connection profiles: the profile file "qv_client.ini" names
// servers by a short profile name, and an endpoint written as
// "///name/path?query" is resolved into a full URL from that profile. The
// same file holds client-wide time-outs and the cache directory; its
// directory also holds the proxy profile file "qv_proxy.ini", whose path is
// published in the environment variable QV_PROXY_FILE.
//
// The profile files hold passwords in the clear: the directory set-up warns
// on standard error when either file can be read by group or others, and
// the profile writers create the file with mode 0600. Nothing here logs a
// password or a URL.
//
// Threads: the profile directory is process-wide state resolved once at
// start-up (conf_client_dir_init from the main thread before workers run);
// afterwards every function may be called from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "libpal/err/verr.h"

// Profile types.
enum : int {
  CLIENT_PROFILE_LOCAL = 2,    // prot "loc"
  CLIENT_PROFILE_NETWORK = 3,  // prot "net"
  CLIENT_PROFILE_REMOTE = 4,   // prot "qvp"
};

// One profile, as read from the section "session/<name>". Texts longer than
// the stated lengths are cut.
struct client_profile {
  int type = 0;
  std::string name;      // 255
  uint8_t use_ssl = 0;   // 1: "qvps", 0: "qvp"
  std::string host;      // 255; IPv6 written with '_' for ':'
  std::string port;      // 31; number, "QVP_DEF_PORT" or "QVPS_DEF_PORT"
  std::string user;      // 255
  std::string pwd;       // 255, plain text
  std::string pwd_file;  // 4096, a file whose first line is the password (instead of pwd)
  std::string bs;        // 7, block size text
  std::string fmod;      // 3, octal file mode text
  std::string dmod;      // 3, octal directory mode text
  std::string proxy;     // 255, proxy profile name
  std::string ca_file;   // 4096, extra trusted CAs for TLS (PEM file)
  std::string tls_pin;   // 255, SHA-256 of the server's certificate
  std::string login;     // 31, "plain" allows the first login scheme (a replayable digest)
};

// Resolves the profile files once, along the configuration search path of
// libconf/conf_search.h (QV_ENV_CONF_DIR, $XDG_CONFIG_HOME/zidi or
// ~/.config/zidi, /etc/zidi, the executable's directory): "qv_client.ini",
// and "qv_proxy.ini" (QV_ENV_CONF_DIR's, else the file QV_PROXY_FILE
// already names, else the rest of the path, else beside the client
// profiles), which QV_PROXY_FILE then names. 0 when a client profile file
// was found (or was found before), -1 when none was.
int conf_client_dir_init();
// The directories conf_client_dir_init tries, in its order.
std::vector<std::string> conf_client_dir_candidates();
// "no qv_client.ini in DIR, DIR or DIR": why no profile can be read.
std::string conf_client_not_found_text();
// Makes `dir` current when it holds "qv_client.ini" as a regular file: sets
// QV_PROXY_FILE to "<dir>/qv_proxy.ini" and QV_CACHE to the cache directory
// when one is configured. 0, or -1 (nothing changes).
int conf_client_dir_set(const char* dir);
// The current profile file paths ("" until resolved).
std::string conf_client_file();
std::string conf_client_proxy_file();

// Reads the profile `name` into `out`. 0, or -1 with the reason in `e`
// (which may be null).
int conf_client_get_info(const char* name, client_profile* out, errp* e);
// The URL of a profile ("loc://", "net://<name>", "qvp[s]://..."); the text
// holds the password and is for connecting only, never for logs.
std::string conf_client_to_url(const client_profile& p);
// Resolves an endpoint: a text starting with "///" names a profile, followed
// by a path and an optional query; any other text is returned cleaned but
// otherwise unchanged. A local profile yields the path alone. 0, or -1 with
// the reason in `e`. The result may hold a password: never log it.
int conf_client_url_resolve(const char* text, std::string* out, errp* e);
// Adds the client-wide time-outs (connect_timeout 6, read_timeout 15,
// write_timeout 8 by default) to the query of `url` where the URL does not
// set them already. 0, or -1 when the URL cannot be edited.
int conf_client_apply_timeouts(std::string* url);
// A key of the section "conf"; for "cache_dir" QV_CACHE wins. "" when missing.
std::string conf_client_get_conf_str(const char* key);

// Profile editing. conf_client_set_info writes the profile's keys (network
// entries only "prot"; remote servers every key). 0 or -1.
int conf_client_set_info(const client_profile& p);
bool conf_client_is_exist(const char* name);
// Removes a profile. 0, or -1 when it does not exist or the file cannot be saved.
int conf_client_del(const char* name);
// Renames profile `from` to `to`. 0 or -1.
int conf_client_copy_move(const char* from, const char* to);
// The profile names, after making sure "localhost" (prot "loc") and
// "network" (prot "net") exist. Empty when the file cannot be loaded.
std::vector<std::string> conf_walk_item();
