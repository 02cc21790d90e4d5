// Minimal URL reading for stream opens.
#include "libpal/vfile/qvfile_url.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "libpal/string/str_url_args.h"

namespace {

// Takes a file path or a query option out of the text given to a stream open. For a path, the text
// is cleaned first, then user, host and port are skipped when a scheme is present, and the result
// is cut to kMaxPath characters. The option lookup works on the raw text and unescapes only the
// value it returns.
constexpr size_t kMaxPath = 4095;

// The cast matters for bytes above 127: isspace has undefined behaviour for negative values other
// than EOF.
bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trim(std::string s) {
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t lead = 0;
  while (lead < s.size() && blank(s[lead])) ++lead;
  return s.substr(lead);
}

// The length test keeps a lone quote from counting as its own pair.
bool quoted(const std::string& s, char q) { return s.size() > 1 && s.front() == q && s.back() == q; }

// Blanks and surrounding quotes off until nothing changes, then "\" to "/".
std::string clean(const char* text) {
  std::string s = text;
  size_t before;
  // Ends because each round that changes the text shortens it: blanks inside double quotes around
  // 'a' go in the second round, along with the single quotes.
  do {
    before = s.size();
    s = trim(s);
    if (quoted(s, '"')) s = s.substr(1, s.size() - 2);
    if (quoted(s, '\'')) s = s.substr(1, s.size() - 2);
  } while (s.size() != before);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The path of the part after "://": skip user information and host (with
// an optional port), keep everything up to "?" or "#"; "/" when empty.
std::string path_after_scheme(const std::string& rest) {
  size_t i = 0;
  const size_t at = rest.find('@');
  if (at != std::string::npos) i = at + 1;
  if (i < rest.size() && rest[i] == '[') {
    const size_t close = rest.find(']', i);
    if (close == std::string::npos) return "/";
    i = close + 1;
  } else {
    while (i < rest.size() && !blank(rest[i]) && std::strchr("&/:?\\", rest[i]) == nullptr) ++i;
  }
  // For "host:80/a" i stands on the colon here, and skipping it and the digits leaves "/a".
  if (i < rest.size() && rest[i] == ':') {
    ++i;
    for (int n = 0; n < 12 && i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])); ++n) ++i;
  }
  while (i < rest.size() && blank(rest[i])) ++i;
  const size_t end = rest.find_first_of("?#", i);
  std::string path = rest.substr(i, end == std::string::npos ? std::string::npos : end - i);
  return path.empty() ? "/" : path;
}

}  // namespace

std::optional<std::string> qvfile_url_path(const char* text) {
  const std::string s = clean(text);
  std::string path;
  // "///host/a" is read like a URL without its scheme: "host" is skipped and "/a" remains.
  if (s.rfind("///", 0) == 0) {
    path = path_after_scheme(s.substr(3));
  } else if (const size_t sep = s.find("://"); sep != std::string::npos) {
    path = path_after_scheme(s.substr(sep + 3));
  } else {
    path = s.substr(0, s.find('?'));
  }
  if (path.empty()) return std::nullopt;
  if (path.size() > kMaxPath) path.resize(kMaxPath);
  return path;
}

std::string qvfile_url_query(const char* text, const char* key) {
  const char* q = std::strchr(text, '?');
  const std::string query = q != nullptr ? q + 1 : text;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    const size_t eq = item.find('=');
    // An item without "=" ends the whole search, so later options are not looked at.
    if (eq == std::string::npos) break;
    if (trim(item.substr(0, eq)) == key) {
      const std::string raw = trim(item.substr(eq + 1));
      std::vector<char> out(raw.size() + 1);
      // A failed unescape gives the same "" as a missing key.
      if (str_unescape_url_args(raw.c_str(), out.data(), out.size()) != 0) return "";
      return out.data();
    }
    start = end + 1;
  }
  return "";
}
