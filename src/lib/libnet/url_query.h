// Reading and editing the query of a URL text, and appending paths and
// query items to it.
//
// A query is a list of items "key=value" separated by '&'. Values are
// percent-escaped with the URL-argument rule (libpal/string/str_url_args.h):
// control characters, DEL, bytes from 0x80 and " #%&+;=?" become "%XX".
//
// Edited URL texts are limited to URL_TEXT_MAX - 1 characters; a longer
// result is cut. Failures of url_set_query are logged with the URL in its
// display form (url_safe_hide_fmt) and the value hidden, since either may
// carry a password.
//
// All functions keep no state and may be called from any thread.
#pragma once
#include <cstdint>
#include <string>

#include "libnet/url.h"

// Reads the value of `key` from the query of `url` (the text after its first
// '?' up to a '#'; the whole text when there is no '?'), unescaped. Items
// are split at '&', key and value at the first '=' and trimmed of white
// space; the first item with exactly that key wins, and an item without '='
// ends the search. Returns `def` (as given; "" when null) when the key is
// not found.
std::string url_get_query_str(const char* url, const char* key, const char* def);

// The value of `key` read as a decimal integer; `def` when it is missing or
// empty.
int url_get_query_int(const char* url, const char* key, int def);
int64_t url_get_query_int64(const char* url, const char* key, int64_t def);

// The value of `key` read as a size with an optional unit suffix ("64k",
// "1.5M", see str_size_parse); `def` when it is missing or empty.
uint64_t url_get_query_size(const char* url, const char* key, uint64_t def);

// How url_set_query treats the key (names as logged).
enum url_query_mode : int {
  URL_QUERY_SET_ALWAYS = 1,     // "set_always": append, or set every item of the key
  URL_QUERY_SET_NOT_EXIST = 2,  // "set_not_exist": append only when the key is absent
  URL_QUERY_SET_EXIST = 3,      // "set_exist": set every item of the key, never append
  URL_QUERY_DEL_EXIST = 4,      // "del_exist": remove every item of the key
};

// Sets or removes `key` in the query of `url`, in place. `val` is escaped
// first when `escape` is set; otherwise it must not contain '&'. The key
// must be non-empty and free of the characters ";/\\\"'?:@# &="; the value
// must be non-empty except for URL_QUERY_DEL_EXIST. Returns 0, or -1 with
// an error log line and `url` unchanged.
int url_set_query(std::string& url, const char* key, const char* val, bool escape, int mode);

// url_set_query with `val` written as "%d" and escaping on.
int url_set_query_int(std::string& url, const char* key, int val, int mode);

// Inserts `path` before the query of `url` (with a '/' between when `path`
// begins with neither '/' nor '\\'), or appends it when there is no query.
void url_append_path(std::string& url, const char* path);

// Appends the query item `item` ("key=value"): "?item" when `url` has no
// '?', else "&item".
void url_append_query(std::string& url, const char* item);
