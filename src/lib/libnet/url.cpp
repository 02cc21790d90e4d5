// The URL parser and builder, and the helpers on whole URL texts.
#include "libnet/url.h"

#include <cctype>
#include <cstring>
#include <iterator>
#include <string_view>

#include "libnet/url_text.h"
#include "libpal/err/check.h"

namespace {

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Cuts the parts, in order, so that all seven texts, each with its NUL,
// fit into one store of URL_TEXT_MAX bytes.
void fit_to_store(url_info* u) {
  std::string* parts[] = {&u->protocol, &u->user, &u->passwd, &u->host, &u->path, &u->query, &u->hash};
  size_t left = URL_TEXT_MAX;
  size_t pending = std::size(parts);
  for (std::string* part : parts) {
    size_t room = left - pending;  // keep one byte for each NUL still to come
    if (part->size() > room) part->resize(room);
    left -= part->size() + 1;
    --pending;
  }
}

// A plain path: everything before the first '?' is the path, the rest the
// query.
void parse_plain(url_info* u, std::string_view text) {
  u->protocol.assign("file");
  size_t q = text.find('?');
  if (q == std::string_view::npos) {
    u->path.assign(text);
  } else {
    u->path.assign(text.substr(0, q));
    u->query.assign(text.substr(q + 1));
  }
}

// Splits "user[:passwd]@" off the front of `rest` when it holds a '@'.
void parse_userinfo(url_info* u, std::string_view& rest) {
  size_t at = rest.find('@');
  if (at == std::string_view::npos) return;
  std::string_view info = rest.substr(0, at);
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) {
    u->user.assign(info);
  } else {
    u->user.assign(info.substr(0, colon));
    u->passwd.assign(info.substr(colon + 1));
  }
  rest.remove_prefix(at + 1);
}

// Takes the host off the front of `rest`; true when a port follows (then
// `rest` starts after the ':').
bool parse_host(url_info* u, std::string_view& rest) {
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      u->host.assign(rest.substr(1));
      rest = {};
      return false;
    }
    u->host.assign(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
  } else {
    size_t end = 0;
    while (end < rest.size() && !is_space(rest[end]) && std::strchr("&/:?\\", rest[end]) == nullptr) ++end;
    u->host.assign(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (rest.empty() || rest.front() != ':') return false;
  rest.remove_prefix(1);
  return true;
}

// Up to 12 decimal digits; the port keeps their low 16 bits.
void parse_port(url_info* u, std::string_view& rest) {
  uint64_t value = 0;
  size_t n = 0;
  while (n < rest.size() && n < 12 && isdigit(static_cast<unsigned char>(rest[n]))) {
    value = value * 10 + static_cast<uint64_t>(rest[n] - '0');
    ++n;
  }
  u->port = static_cast<uint16_t>(value & 0xFFFF);
  rest.remove_prefix(n);
}

// Path up to '?' or '#', then the query (after the first '?', even past a
// '#' part before it) and the hash.
void parse_tail(url_info* u, std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && is_space(rest[i])) ++i;
  size_t end = rest.find_first_of("?#", i);
  if (end == std::string_view::npos) end = rest.size();
  std::string_view path = rest.substr(i, end - i);
  u->path.assign(path.empty() ? std::string_view("/") : path);

  size_t q = rest.find('?', end);
  size_t hash = std::string_view::npos;
  if (q != std::string_view::npos) {
    size_t start = q;
    while (start < rest.size() && (rest[start] == '?' || is_space(rest[start]))) ++start;
    hash = rest.find('#', start);
    u->query.assign(rest.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start));
  } else if (end < rest.size()) {
    hash = end;  // the path stopped at '#'
  }
  if (hash != std::string_view::npos) u->hash.assign(rest.substr(hash + 1));
}

}  // namespace

std::string url_clean_text(const char* text) {
  std::string s(text, strnlen(text, URL_TEXT_MAX - 1));
  size_t before;
  do {
    before = s.size();
    size_t b = 0;
    while (b < s.size() && is_space(s[b])) ++b;
    size_t e = s.size();
    while (e > b && is_space(s[e - 1])) --e;
    s = s.substr(b, e - b);
    for (char quote : {'"', '\''}) {
      if (s.size() > 1 && s.front() == quote && s.back() == quote) s = s.substr(1, s.size() - 2);
    }
  } while (s.size() != before);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

int url_parser(url_info* u, const char* text) {
  PL_CHK_ASSERT(u != nullptr && text != nullptr, -1);
  *u = url_info{};
  std::string s = url_clean_text(text);
  std::string_view rest(s);
  if (rest.starts_with("///")) {
    u->protocol.assign("name");
    rest.remove_prefix(3);
  } else if (size_t p = rest.find("://"); p != std::string_view::npos) {
    u->protocol.assign(rest.substr(0, p));
    rest.remove_prefix(p + 3);
  } else {
    parse_plain(u, rest);
    fit_to_store(u);
    return 0;
  }
  parse_userinfo(u, rest);
  if (parse_host(u, rest)) parse_port(u, rest);
  parse_tail(u, rest);
  fit_to_store(u);
  return 0;
}

std::string url_build(const url_info& u) {
  std::string out = u.protocol;
  out += "://";
  if (u.protocol == "file") {
    out += u.path;
  } else {
    if (!u.user.empty()) {
      out += u.user;
      if (!u.passwd.empty()) out.append(":").append(u.passwd);
      out += '@';
    }
    // An IPv6 address is held without brackets; put them back so that the
    // text names the same host and port.
    const bool v6 = u.host.find(':') != std::string::npos;
    if (v6) out += '[';
    out += u.host;
    if (v6) out += ']';
    if (u.port != 0) out.append(":").append(std::to_string(u.port));
    out += u.path;
    if (!u.query.empty()) out.append("?").append(u.query);
    if (!u.hash.empty()) out.append("#").append(u.hash);
  }
  if (out.size() > URL_TEXT_MAX - 1) out.resize(URL_TEXT_MAX - 1);
  return out;
}

int url_get_path(const char* url, std::string* out) {
  PL_CHK_ASSERT(out != nullptr, -1);
  out->clear();
  url_info u;
  if (url_parser(&u, url) != 0 || u.path.empty()) return -1;
  *out = std::move(u.path);
  return 0;
}

bool url_is_url(const char* text) {
  return text != nullptr && url_clean_text(text).find("://") != std::string::npos;
}

void url_split_name(const char* text, std::string* name, std::string* path, bool keep_slash) {
  std::string_view t = text != nullptr ? text : "";
  if (!t.starts_with("///")) {
    name->clear();
    path->assign(t);
    return;
  }
  t.remove_prefix(3);
  size_t slash = t.find('/');
  if (slash == std::string_view::npos) {
    name->assign(t);
    path->clear();
    if (keep_slash) path->push_back('/');
    return;
  }
  name->assign(t.substr(0, slash));
  path->assign(t.substr(keep_slash ? slash : slash + 1));
}

std::string url_safe_hide_fmt(const char* url) {
  url_info u;
  if (url == nullptr || url_parser(&u, url) != 0) return "url parser error";
  std::string out = u.protocol + "://";
  if (!u.user.empty()) out += u.passwd.empty() ? "user@" : "user:pwd@";
  if (!u.host.empty()) out += "host";
  if (u.port != 0) out += ":port";
  out += u.path;
  if (!u.query.empty()) out.append("?").append(url_query_hide_values(u.query));
  if (!u.hash.empty()) out += "#hash";
  return out;
}
