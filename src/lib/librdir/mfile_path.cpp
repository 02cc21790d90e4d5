// List-name joining with the confinement check (see mfile_path.h).
#include "librdir/mfile_path.h"

#include <vector>

#include "libpal/err/verr.h"
#include "libpal/os/path.h"
#include "libpal/string/str_escape.h"

int path_name_is_confined(std::string_view p) {
  // Checked the way the kernel resolves the path: only "/" separates, and
  // a backslash or a blank is part of a name.
  if (!p.empty() && p.front() == '/') return 0;
  int depth = 0;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string::npos) end = p.size();
    std::string_view part = p.substr(pos, end - pos);
    if (part == "..") {
      if (--depth < 0) return 0;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    pos = end + 1;
  }
  return 1;
}

// The result is cleared first and filled only after both checks, so a failure leaves it empty. For
// the same reason dir, name and sub must not view strings inside *out.
int mfile_name_build(mfile_name* out, std::string_view dir, std::string_view name, std::string_view sub) {
  *out = mfile_name();
  // The name may hold NULs: the path, then an optional type and stream part.
  std::vector<std::string_view> parts;
  std::string_view rest(name);
  while (!rest.empty() && parts.size() < 3) {
    // Without a NUL the whole remainder is one part. "f\0S\0s\0\0" yields f, S and s; whatever
    // follows a third part is ignored.
    size_t nul = rest.find('\0');
    std::string_view part = rest.substr(0, nul);
    if (part.empty()) break;  // the empty part ends a multi-part name
    parts.push_back(part);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  std::string_view path = parts.empty() ? std::string_view() : parts[0];
  std::string rel = os_path_join(sub, path);
  // The check covers sub and name together, so ".." may leave sub but not dir: with sub "a",
  // "../b" passes and "../../b" does not.
  if (!path_name_is_confined(rel)) return VERR_ACCESS_DENIED;
  std::string joined = rel.empty() ? std::string(dir) : os_path_join(dir, rel);
  std::string_view type = parts.size() > 1 ? parts[1] : std::string_view();
  std::string_view stream = parts.size() > 2 ? parts[2] : std::string_view();
  std::string zz = os_pathzz_make(joined, type, stream);
  if (zz.size() > MFILE_PATH_MAX) return VERR_FILENAME_TOO_LONG;
  out->path = std::move(zz);
  out->rel = std::move(rel);
  out->type.assign(type);
  out->stream.assign(stream);
  return 0;
}

int mfile_name_build_unescape(mfile_name* out, std::string_view dir, std::string_view name, std::string_view sub) {
  // The un-escaped temporary lives until the call returns, and out keeps copies of the parts, so
  // no view outlives it.
  return mfile_name_build(out, dir, str_unescape(name), sub);
}

// Works in a local mfile_name and assigns *out last. After a failure that path is empty, so the
// unconditional move also clears *out.
int path_build_name(std::string* out, std::string_view dir, std::string_view name, std::string_view sub) {
  mfile_name n;
  int rc = mfile_name_build(&n, dir, name, sub);
  *out = std::move(n.path);
  return rc;
}

int path_build_unescape_name(std::string* out, std::string_view dir, std::string_view name,
                             std::string_view sub) {
  return path_build_name(out, dir, str_unescape(name), sub);
}
