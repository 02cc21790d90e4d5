// Reading and editing URL queries.
#include "libnet/url_query.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "libnet/url.h"
#include "libnet/url_text.h"
#include "libpal/err/check.h"
#include "libpal/string/str_format.h"
#include "libpal/string/str_url_args.h"
#include "liblog/log2.h"

namespace {

// Characters a query key may not contain.
constexpr const char* kKeyBan = ";/\\\"'?:@# &=";

// The casts matter because isspace is undefined for negative values, which plain char can hold for
// bytes from 0x80. The result is a view into the caller's text, so nothing is copied.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The query part of a URL text for lookups: after the first '?' (the whole
// text without one), up to a '#', which can only start the hash because
// values have '#' escaped.
std::string_view lookup_query(const char* url) {
  // Both steps work without their marker: no '?' leaves the whole text, and no '#' gives npos,
  // which substr takes as "to the end". The view points into `url`, which must outlive it.
  const char* q = std::strchr(url, '?');
  std::string_view query = q != nullptr ? q + 1 : url;
  return query.substr(0, query.find('#'));
}

const char* mode_name(int mode) {
  switch (mode) {
    case URL_QUERY_SET_ALWAYS:
      return "set_always";
    case URL_QUERY_SET_NOT_EXIST:
      return "set_not_exist";
    case URL_QUERY_SET_EXIST:
      return "set_exist";
    default:
      return "del_exist";
  }
}

// Rebuilds the query items after `base` (the text before '?') with the new
// value of `key`, as `mode` asks.
std::string rebuild_query(std::string_view base, std::string_view query, const std::string& key,
                          const std::string& val, int mode) {
  // Matching items are replaced where they stand, so the order of the query is kept. With
  // "a=1&b=2&a=3", key "a" and value "9", URL_QUERY_SET_ALWAYS gives "?a=9&b=2&a=9" and
  // URL_QUERY_DEL_EXIST gives "?b=2".
  std::string out(base);
  const std::string prefix = key + "=";
  bool matched = false;
  bool first = true;
  auto add = [&out, &first](std::string_view item) {
    // The separator depends on what has been written, not on the position in the old query, so
    // deleting the first item leaves no stray '&' and deleting the only item also drops the '?'.
    out += first ? '?' : '&';
    out += item;
    first = false;
  };
  for (std::string_view item : url_query_items(query)) {
    // The prefix includes the '=', so key "a" does not match "ab=1", nor a bare "a".
    if (!item.starts_with(prefix)) {
      add(item);
      continue;
    }
    matched = true;
    if (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_EXIST) {
      add(prefix + val);
    } else if (mode == URL_QUERY_SET_NOT_EXIST) {
      add(item);
    }
  }
  // Reached with no match, the two modes that may append add the item at the end; the other two
  // leave the items as they were.
  if (!matched && (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_NOT_EXIST)) add(prefix + val);
  return out;
}

// Checks the arguments and computes the new URL text; the reason of a
// failure in *why.
int set_query(std::string& url, const char* key, const char* val, bool escape, int mode, const char** why) {
  if (key == nullptr || val == nullptr) {
    *why = "key or val cannot be null";
    return -1;
  }
  if (*key == '\0') {
    *why = "key cannot be empty";
    return -1;
  }
  // Banning '=' and '&' keeps "key=" an unambiguous prefix when rebuild_query compares items.
  if (std::strpbrk(key, kKeyBan) != nullptr) {
    *why = "key cannot contain [;/\\\"'?:@# &=]";
    return -1;
  }
  std::string value;
  if (escape) {
    // Worst case is "%XX" for each byte, plus the NUL: "a b" reserves 10 bytes and becomes
    // "a%20b", after which the string is cut back to those 5.
    value.resize(std::strlen(val) * 3 + 1);
    str_escape_url_args(val, value.data(), value.size());  // 3 bytes per byte always fit
    value.resize(std::strlen(value.c_str()));
  } else if (std::strchr(val, '&') != nullptr) {
    *why = "escape_val cannot contain [&]";
    return -1;
  } else {
    value = val;
  }
  // Deleting ignores the value, so it may be empty there, though a null one has already been
  // refused.
  if (mode != URL_QUERY_DEL_EXIST && value.empty()) {
    *why = "val cannot be empty";
    return -1;
  }

  size_t q = url.find('?');
  std::string out;
  // A '?' as the last character counts as no query. Setting an existing key or deleting one then
  // has nothing to act on and succeeds with `url` untouched.
  if (q == std::string::npos || q + 1 == url.size()) {
    if (mode != URL_QUERY_SET_ALWAYS && mode != URL_QUERY_SET_NOT_EXIST) return 0;
    // substr drops a trailing '?' before the new one is added, and copies the whole text when q is
    // npos.
    out = url.substr(0, q) + "?" + key + "=" + value;
  } else {
    try {
      std::string_view whole(url);
      out = rebuild_query(whole.substr(0, q), whole.substr(q + 1), key, value, mode);
    } catch (const std::bad_alloc&) {
      *why = "memory allocation failed";
      return -1;
    }
  }
  if (out.size() > URL_TEXT_MAX - 1) out.resize(URL_TEXT_MAX - 1);
  // `url` is replaced only here, after every check has passed, which is what keeps it unchanged on
  // failure.
  url = std::move(out);
  return 0;
}

}  // namespace

// The items are views into `query`, so its text must outlive them. There is at least one item: ""
// gives one empty item and "a=1&&b=2" gives three, the middle one empty.
std::vector<std::string_view> url_query_items(std::string_view query) {
  std::vector<std::string_view> items;
  for (;;) {
    size_t amp = query.find('&');
    items.push_back(query.substr(0, amp));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return items;
}

std::string url_query_hide_values(std::string_view query) {
  std::string out;
  bool first = true;
  for (std::string_view item : url_query_items(query)) {
    if (!first) out += '&';
    first = false;
    size_t eq = item.find('=');
    // An item without '=' is hidden whole, since it could be a bare value: "a=1&b" becomes
    // "a=***&***".
    out += eq == std::string_view::npos ? std::string("***") : std::string(item.substr(0, eq)) + "=***";
  }
  return out;
}

std::string url_get_query_str(const char* url, const char* key, const char* def) {
  std::string fallback = def != nullptr ? def : "";
  if (url == nullptr || key == nullptr) return fallback;
  for (std::string_view item : url_query_items(lookup_query(url))) {
    size_t eq = item.find('=');
    // An empty item has no '=' either, so in "a=1&&b=2" a lookup of "b" stops at the gap and
    // returns the default.
    if (eq == std::string_view::npos) break;
    if (trim(item.substr(0, eq)) != key) continue;
    // Trimming comes before unescaping, so blanks written as "%20" at the ends of a value survive.
    std::string raw(trim(item.substr(eq + 1)));
    std::string out(raw.size() + 1, '\0');
    str_unescape_url_args(raw.c_str(), out.data(), out.size());  // never longer than its source
    out.resize(std::strlen(out.c_str()));
    return out;
  }
  return fallback;
}

int url_get_query_int(const char* url, const char* key, int def) {
  std::string v = url_get_query_str(url, key, "");
  // The default covers only a missing or empty value. strtol reads the leading digits, so "12x"
  // gives 12 and "abc" gives 0, not `def`.
  return v.empty() ? def : static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
}

int64_t url_get_query_int64(const char* url, const char* key, int64_t def) {
  std::string v = url_get_query_str(url, key, "");
  return v.empty() ? def : static_cast<int64_t>(std::strtoll(v.c_str(), nullptr, 10));
}

uint64_t url_get_query_size(const char* url, const char* key, uint64_t def) {
  std::string v = url_get_query_str(url, key, "");
  return v.empty() ? def : str_size_parse(v.c_str());
}

int url_set_query(std::string& url, const char* key, const char* val, bool escape, int mode) {
  PL_CHK_ASSERT(mode >= URL_QUERY_SET_ALWAYS && mode <= URL_QUERY_DEL_EXIST, -1);
  // Each failing path of set_query points this at a fixed text, which the log line below prints.
  const char* why = nullptr;
  if (set_query(url, key, val, escape, mode, &why) == 0) return 0;
  // The URL and the value may carry passwords: the URL is shown in its
  // display form and the value only as "***".
  LOG2(LOG2_ERR, "pal", "url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n",
       url_safe_hide_fmt(url.c_str()).c_str(), key != nullptr ? key : "(null)",
       val == nullptr ? "(null)" : (*val == '\0' ? "" : "***"), escape ? 1 : 0, mode_name(mode), why);
  return -1;
}

int url_set_query_int(std::string& url, const char* key, int val, int mode) {
  return url_set_query(url, key, std::to_string(val).c_str(), true, mode);
}

void url_append_path(std::string& url, const char* path) {
  std::string_view p = path != nullptr ? path : "";
  size_t q = url.find('?');
  if (q == std::string::npos) {
    url += p;
  } else {
    bool slash = p.empty() || (p.front() != '/' && p.front() != '\\');
    url.insert(q, std::string(slash ? "/" : "") + std::string(p));
  }
  if (url.size() > URL_TEXT_MAX - 1) url.resize(URL_TEXT_MAX - 1);
}

void url_append_query(std::string& url, const char* item) {
  // `item` is added as it stands, without escaping or key checks, so the caller escapes the value
  // beforehand.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += item != nullptr ? item : "";
  if (url.size() > URL_TEXT_MAX - 1) url.resize(URL_TEXT_MAX - 1);
}
