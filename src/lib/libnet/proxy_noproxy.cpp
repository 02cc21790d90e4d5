// no_proxy matching: which destination hosts skip the http_proxy variable.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "libnet/proxy_conf.h"

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// One entry: "*", a host name, or a domain suffix ("example.com" and
// ".example.com" both match "example.com" and every name below it).
bool entry_matches(std::string_view entry, const std::string& host) {
  if (entry == "*") return true;
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

bool proxy_no_proxy_match(const char* list, const char* host) {
  if (list == nullptr || host == nullptr || *host == '\0') return false;
  const std::string h = lower(host);
  const std::string l = lower(list);
  std::string_view rest = l;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (entry_matches(trim(rest.substr(0, comma)), h)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}
