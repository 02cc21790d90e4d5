// Which proxy a connection goes through: a proxy URL, a stored proxy
// profile (the INI file named by QV_PROXY_FILE, one section per profile),
// or the http_proxy environment variable minus the hosts no_proxy exempts.
//
// The settings hold the proxy password in clear: never log them; show a
// proxy with proxy_shown_url. Stateless; any thread.
#pragma once
#include <string>

#include "libnet/net_open.h"

// Proxy protocol numbers.
enum : int32_t {
  NET_PROXY_NONE = 0,
  NET_PROXY_HTTP = 1,    // "http": HTTP CONNECT
  NET_PROXY_SOCKS4 = 2,  // "socks4": SOCKS4, SOCKS4A
  NET_PROXY_SOCKS5 = 3,  // "socks5"
};

// The number of a protocol name (compared exactly), or -1 with `e` set to
// -2 "proxy protocol [name] Unsupported".
int conf_proxy_2_id(const char* name, errp* e);

// Resolves the proxy of a connection to `dest_host` (null: not known) in
// this order: a non-empty `proxy_url`, a non-empty profile `proxy_name`,
// then http_proxy unless no_proxy/NO_PROXY exempts `dest_host`. 0 when a
// proxy applies (`out` filled), 1 when none does (`out` untouched), -1 with
// `e` filled.
int conf_proxy_get(const char* proxy_url, const char* proxy_name, const char* dest_host, net_proxy_opts* out,
                   errp* e);

// Reads profile `name` of `file` into `out`; `url_out` (may be null) gets
// "proto://user:pwd@host:port" (or "proto://host:port" without user or
// password): it holds the password, never log it. 0, or -1 with `e` (may be
// null) filled.
int conf_proxy_load(const char* file, const char* name, net_proxy_opts* out, std::string* url_out, errp* e);

// Writes profile `name` of `file` (created when missing) from `p`, the
// password as lower-case hexadecimal. The save result, or -1.
int conf_proxy_save(const char* file, const char* name, const net_proxy_opts* p);

// "proto://user@host:port" (user part only when there is one): a proxy as
// logs may show it.
std::string proxy_shown_url(const net_proxy_opts& p);

// True when the no_proxy list `list` (comma-separated host names, domain
// suffixes with or without a leading '.', or "*") exempts `host`. Case is
// ignored; an empty list exempts nothing.
bool proxy_no_proxy_match(const char* list, const char* host);
