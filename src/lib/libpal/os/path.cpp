// Path joining and multi-part names.
#include "libpal/os/path.h"

#include <cstring>

std::string os_path_join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!dir.empty() && dir.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string os_pathzz_make(std::string_view path, std::string_view type, std::string_view name) {
  std::string out(path);
  out.push_back('\0');
  if (!type.empty()) {
    out.append(type);
    out.push_back('\0');
    // An empty name here reads as the end when split, so "f", "X", "" comes back as two parts.
    out.append(name);
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

std::vector<std::string_view> os_pathzz_split(const char* zz, size_t max_parts) {
  std::vector<std::string_view> parts;
  if (zz == nullptr) return parts;
  for (const char* p = zz; *p != '\0';) {
    size_t n = strlen(p);
    parts.emplace_back(p, n);
    if (parts.size() > max_parts) return {};
    p += n + 1;
  }
  return parts;
}
