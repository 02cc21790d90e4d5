// Path resolution for opens and the parent-directory creation of the
// local driver's create retry.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "libpal/vfile/vfile_drivers.h"

namespace {

constexpr size_t kMaxPath = 4095;

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Only the spelling of the separators changes; every name byte (blanks and
// backslashes included) stays as it is.
void normalise(std::string& p) {
  if (!p.empty() && p.find_first_not_of('/') == std::string::npos) {
    p = "/";
    return;
  }
  if (starts_with(p, "file://")) p.erase(0, 7);
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  p = std::move(out);
}

}  // namespace

std::string os_file_resolve_path(const char* path, uint32_t flags) {
  std::string p = path;
  if (!(flags & OS_FILE_RAW_PATH)) normalise(p);
  if (p.size() > kMaxPath) p.resize(kMaxPath);
  return p;
}

int os_file_make_parents(const char* path) {
  const std::string p = path;
  const size_t last = p.find_last_of('/');
  // A bare name or a file directly under the root has no parent to create.
  if (last == std::string::npos || last == 0) return -1;
  const std::string parent = p.substr(0, last);
  // Make each missing prefix, cut at every "/" after the first character,
  // then the parent itself.
  for (size_t i = 1; i <= parent.size(); ++i) {
    // For "a/b/c.txt" the prefixes tried are "a" and "a/b". Starting at 1 avoids an empty prefix
    // for absolute paths.
    if (i < parent.size() && parent[i] != '/') continue;
    const std::string prefix = parent.substr(0, i);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) continue;
    // EEXIST is accepted because the directory may appear between the stat and this call.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}
