// The URL parser and the query getters and setter on arbitrary text: the
// parts stay within the text and within the work buffer, a URL made of
// plain characters survives build and parse unchanged, the display form
// never shows the password, and a value set in a query reads back.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "libnet/url.h"
#include "libnet/url_query.h"

namespace {

bool plain(std::string_view s, std::string_view extra) {
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool within(const std::string& part, const std::string& text) { return text.find(part) != std::string::npos; }

void check_parts(const url_info& u, const std::string& clean) {
  size_t store = 0;
  for (const std::string* p : {&u.protocol, &u.user, &u.passwd, &u.host, &u.path, &u.query, &u.hash})
    store += p->size() + 1;
  FUZZ_CHECK(store <= URL_TEXT_MAX);
  for (const std::string* p : {&u.user, &u.passwd, &u.host, &u.query, &u.hash}) FUZZ_CHECK(within(*p, clean));
  FUZZ_CHECK(u.protocol == "file" || u.protocol == "name" || within(u.protocol, clean));
  FUZZ_CHECK(u.path == "/" || within(u.path, clean));
  const bool plain_path = clean.find("://") == std::string::npos && !clean.starts_with("///");
  if (plain_path) FUZZ_CHECK(u.protocol == "file" &&u.user.empty() && u.passwd.empty() && u.host.empty() && u.port == 0);
}

// A URL whose parts hold only characters without meaning in a URL is given
// back part for part by parsing its built text.
void check_round_trip(const url_info& u) {
  if (u.protocol.empty() || u.protocol == "file" || u.protocol == "name" || !plain(u.protocol, "+.-")) return;
  if (!plain(u.user, "._-") || !plain(u.passwd, "._-") || !plain(u.host, "._-")) return;
  if (u.user.empty() && !u.passwd.empty()) return;
  if (u.path.empty() || u.path[0] != '/' || !plain(u.path, "/._-")) return;
  if (!plain(u.query, "=&._-") || !plain(u.hash, "._-")) return;
  const std::string text = url_build(u);
  url_info v;
  FUZZ_CHECK(url_parser(&v, text.c_str()) == 0);
  FUZZ_CHECK(v.protocol == u.protocol && v.user == u.user && v.passwd == u.passwd && v.host == u.host);
  FUZZ_CHECK(v.port == u.port && v.path == u.path && v.query == u.query && v.hash == u.hash);
}

// The display form shows no password, unless the password happens to be a
// piece of what it does show: a part, a placeholder, or a placeholder run
// together with a path that does not start with a slash ("host" + "s3cret").
void check_hidden(const url_info& u, const char* text) {
  const std::string shown = url_safe_hide_fmt(text);
  if (u.passwd.size() < 4 || !plain(u.passwd, "")) return;
  if (shown.find(u.passwd) == std::string::npos) return;
  const std::string visible = u.protocol + "\nhost" + u.path + "\nport" + u.path + "\n" + u.query +
                              "\nuser:pwd@host:port#hash***";
  FUZZ_CHECK(within(u.passwd, visible));
}

void check_getters(const url_info& u, const char* text) {
  std::string_view query = u.query;
  for (int i = 0; i < 8 && !query.empty(); ++i) {
    const std::string item(fuzz_take(query, '&'));
    const std::string key = item.substr(0, item.find('='));
    (void)url_get_query_str(text, key.c_str(), nullptr);
    (void)url_get_query_int(text, key.c_str(), -1);
    (void)url_get_query_int64(text, key.c_str(), -1);
    (void)url_get_query_size(text, key.c_str(), 0);
  }
}

// A value set with escaping reads back unchanged, and is gone once deleted.
// Only for texts where the getter sees the same items as the setter: no
// hash, every item with '=', no other spelling of the key.
void check_set(const std::string& clean, const std::string& value) {
  // (Without a '?' the getter reads the whole text as the query: the key
  // must not appear anywhere.)
  if (clean.find('#') != std::string::npos || clean.find("fz") != std::string::npos || clean.size() > 4000 ||
      value.empty())
    return;
  const size_t q = clean.find('?');
  if (q != std::string::npos) {
    // Split like the getter: an empty item (a '&' at either end or "&&")
    // counts too.
    std::string_view query = std::string_view(clean).substr(q + 1);
    for (bool last = query.empty(); !last;) {
      last = query.find('&') == std::string_view::npos;
      const std::string_view item = fuzz_take(query, '&');
      if (item.find('=') == std::string_view::npos) return;
    }
  }
  std::string url = clean;
  FUZZ_CHECK(url_set_query(url, "fz", value.c_str(), true, URL_QUERY_SET_ALWAYS) == 0);
  FUZZ_CHECK(url_get_query_str(url.c_str(), "fz", nullptr) == value);
  FUZZ_CHECK(url_set_query(url, "fz", value.c_str(), true, URL_QUERY_SET_NOT_EXIST) == 0);
  FUZZ_CHECK(url_get_query_str(url.c_str(), "fz", nullptr) == value);
  FUZZ_CHECK(url_set_query(url, "fz", "", true, URL_QUERY_DEL_EXIST) == 0);
  FUZZ_CHECK(url_get_query_str(url.c_str(), "fz", "gone") == "gone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_logs();
  // The text up to a NUL is the URL; what follows is a value for the
  // query setter.
  const std::string all(reinterpret_cast<const char*>(data), size);
  const std::string text = all.substr(0, all.find('\0'));
  const std::string value = text.size() < all.size() ? std::string(all.c_str() + text.size() + 1) : "v";

  url_info u;
  FUZZ_CHECK(url_parser(&u, text.c_str()) == 0);
  const std::string clean = url_clean_text(text.c_str());
  check_parts(u, clean);
  FUZZ_CHECK(url_build(u).size() <= URL_TEXT_MAX - 1);
  check_round_trip(u);
  check_hidden(u, text.c_str());
  check_getters(u, text.c_str());
  check_set(clean, value);

  std::string path;
  if (url_get_path(text.c_str(), &path) == 0) FUZZ_CHECK(path == u.path);
  FUZZ_CHECK(url_is_url(text.c_str()) == (clean.find("://") != std::string::npos));
  std::string name;
  url_split_name(text.c_str(), &name, &path, true);
  if (text.starts_with("///") && text.find('/', 3) != std::string::npos) FUZZ_CHECK("///" + name + path == text);
  return 0;
}
