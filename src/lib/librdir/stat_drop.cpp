// Rules that keep an entry of a received listing out of the parsed list.
#include <cstring>

#include "liblog/log2.h"
#include "librdir/stat_parse.h"
#include "libpal/os/listdir.h"

int libdir_stat_is_drop(const char* name, uint32_t type, uint32_t mode) {
  if (strchr(name, '\\') != nullptr) {
    LOG2(LOG2_WARN, "rdir", "[%s] Containing '\\' is not supported", name);
    return 1;
  }
  if ((type & OS_TYPE_MASK) == OS_TYPE_OTHER) {
    LOG2(LOG2_WARN, "rdir", "[%s] mode=0%o dev-type are not supported on Windows.", name, mode);
    return 1;
  }
  return 0;
}

// A name has to be a single path component. A "/" would reach into another directory, and a NUL
// would cut the name short wherever it is used as a C string.
int stat_name_is_unsafe(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return 1;
  return name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos;
}

// The test works on the text alone and follows no links. "a/../b" goes through depths 1, 0, 1 and
// passes; "a/../../b" falls to -1 and returns 1.
int stat_path_leaves_root(std::string_view path) {
  long depth = 0;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") {
      if (--depth < 0) return 1;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return 0;
}
