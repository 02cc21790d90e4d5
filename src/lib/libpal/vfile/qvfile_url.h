// The two pieces of URL reading that stream opens need (private to
// libpal_vfile): the path part of a path or URL text, and one query option.
#pragma once
#include <optional>
#include <string>

// The path of `text` as the URL parser gives it: quotes and blanks around
// the text dropped, "\" turned into "/", a query after "?" (and a "#" part)
// removed; for "scheme://[user@]host[:port]/path" only "/path". Cut to 4095
// characters; nullopt when empty.
std::optional<std::string> qvfile_url_path(const char* text);
// The unescaped value of query option `key` in `text` (the text after the
// first "?", or the whole text without one); "" when absent.
std::string qvfile_url_query(const char* text, const char* key);
