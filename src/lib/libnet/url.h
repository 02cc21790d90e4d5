// URL-like texts: the lenient parser that splits a text into its eight
// parts, the builder that joins them again, and small helpers on the text
// form (path extraction, profile names, the display form for logs).
//
// Every endpoint, server, proxy and log destination of the program is named
// by such a text. The parser accepts every text: one without "://" is a
// plain path of protocol "file", and missing parts are empty. Whether a
// protocol, host or port is acceptable is for the caller to decide.
//
// Texts are handled in work buffers of URL_TEXT_MAX bytes: longer input is
// cut to URL_TEXT_MAX - 1 characters, and the parts of one parsed URL
// together (each counted with a terminating NUL) never exceed URL_TEXT_MAX;
// a part that would is cut.
//
// A parsed URL may hold a password, and a built URL text contains it: such
// texts are for connecting only. Logs show URLs through url_safe_hide_fmt.
//
// All functions keep no state and may be called from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t URL_TEXT_MAX = 8192;

// A parsed URL. The record owns its texts.
struct url_info {
  std::string protocol;  // scheme before "://"; "file" for a plain path, "name" for "///..."
  std::string user;      // before '@'; empty when absent
  std::string passwd;    // between ':' and '@'; empty when absent. Never log it.
  std::string host;      // host name or address; an IPv6 literal without brackets
  uint16_t port = 0;     // 0 when absent
  std::string path;      // what followed the host, "/" when that was empty
  std::string query;     // after '?' up to '#'
  std::string hash;      // after '#'
};

// Parses `text` into `u` (every field is reset first). Returns 0, or -1 with
// a chk_assert log line when `u` or `text` is null.
int url_parser(url_info* u, const char* text);

// The URL text of `u`, cut to URL_TEXT_MAX - 1 characters: for protocols
// other than "file" "proto://", "user:passwd@" (or "user@" without a
// password) when there is a user, the host (in brackets when it holds a
// ':', as an IPv6 address does), ":port" when not 0, the path,
// "?query" and "#hash" when not empty; for "file" "file://" and the path.
// The result contains the password: do not log it.
std::string url_build(const url_info& u);

// Stores the parsed path of `url` in *out and returns 0; -1 (and an empty
// *out) when the path is empty or an argument is null.
int url_get_path(const char* url, std::string* out);

// True when `text`, after removing surrounding blanks and quotes, contains
// "://".
bool url_is_url(const char* text);

// Splits a profile reference "///name/path": *name gets the text between
// "///" and the next '/', *path the rest, with its leading '/' when
// `keep_slash` is set and without it otherwise ("/" or "" when there is no
// further '/'). Any other text gives an empty name and the whole text as
// path. A null text counts as empty.
void url_split_name(const char* text, std::string* name, std::string* path, bool keep_slash);

// The display form of `url` for logs: the scheme and the path stay; the
// user part becomes "user@" or "user:pwd@", the host "host", a port
// ":port", a hash "#hash"; the query keeps its keys but every value is shown
// as "***", because query values may carry proxy URLs with their passwords.
// "url parser error" when `url` cannot be parsed.
std::string url_safe_hide_fmt(const char* url);

// How every endpoint text is cleaned before parsing: `text` cut to URL_TEXT_MAX - 1 characters, with surrounding white space,
// double quotes and single quotes removed again and again until nothing
// changes, and every '\\' turned into '/'.
std::string url_clean_text(const char* text);
