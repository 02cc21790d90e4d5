// Making directories, removing entries and trees, pruning old files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libpal/os/beneath.h"
#include "libpal/os/entry.h"
#include "libpal/os/path.h"
#include "libpal/os/xattr.h"
#include "libpal/vfile/os_acl.h"

namespace {

bool is_sep(char c) { return c == '/'; }

// Removes a file, link or empty directory, without following a final link.
int remove_plain(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
}

}  // namespace

int os_mkdir(const char* path, uint32_t mode, uint32_t uid, uint32_t gid) {
  PL_CHK_ASSERT(path != nullptr, -1);
  struct stat st;
  // stat follows links, so a link to a directory counts as an existing directory; its mode and
  // owner are left as they are.
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    errno = EACCES;
    return -1;
  }
  if (mkdir(path, mode) != 0) {
    // Another thread may have made it in between.
    if (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return -1;
  }
  if (uid != OS_ID_NONE && gid != OS_ID_NONE && lchown(path, uid, gid) != 0) return -1;
  return 0;
}

namespace {

// The directory `path` made, or found to be one already. 0, or -1 with
// errno set (ENOENT: its parent is missing; EACCES: something else stands
// there, as os_mkdir says).
int make_dir(const char* path) {
  if (mkdir(path, 0755) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat st;
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  errno = EACCES;
  return -1;
}

}  // namespace

// In a walk the parent almost always exists: one mkdir does it. Otherwise
// the missing prefixes are found from the end and made forward, so a path
// of depth d costs O(d) calls, never a look at every prefix of every
// directory of a deep tree.
int os_mkdir_p(const char* path) {
  PL_CHK_ASSERT(path != nullptr, -1);
  std::string p(path);
  while (p.size() > 1 && is_sep(p.back())) p.pop_back();
  if (make_dir(p.c_str()) == 0) return 0;
  if (errno != ENOENT) return -1;
  std::vector<size_t> missing;  // ends of the prefixes still to make, deepest first
  size_t end = p.size();
  for (;;) {
    const size_t cut = p.rfind('/', end - 1);
    if (cut == std::string::npos || cut == 0) break;
    if (make_dir(p.substr(0, cut).c_str()) == 0) break;
    if (errno != ENOENT) return -1;
    missing.push_back(cut);
    end = cut;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (make_dir(p.substr(0, *it).c_str()) != 0) return -1;
  }
  return make_dir(p.c_str());
}

int os_mkdir_parent(const char* path) {
  PL_CHK_ASSERT(path != nullptr, -1);
  std::string p(path);
  size_t cut = p.find_last_of('/');
  if (cut == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  if (cut == 0) return 0;  // the parent is the root
  return os_mkdir_p(p.substr(0, cut).c_str());
}

int os_remove_entry(const char* path, int flag) {
  (void)flag;  // every removal mode removes the same way
  std::vector<std::string_view> parts = os_pathzz_split(path);
  if (parts.empty()) {
    os_set_errno_verr(VERR_INVALID_PARAMETER);
    return -1;
  }
  std::string file(parts[0]);
  if (parts.size() == 1) return remove_plain(file.c_str());
  std::string name = parts.size() > 2 ? std::string(parts[2]) : std::string();
  if (parts[1] == "A") return os_acl_remove(file.c_str(), name);
  if (parts[1] != "X" && parts[1] != "P") {
    os_set_errno_verr(VERR_NOT_SUPPORTED);
    return -1;
  }
  return os_xattr_remove_kind(file.c_str(), std::string(parts[1]), name.c_str());
}

int os_remove_tree(const char* path, int flag) {
  (void)flag;
  PL_CHK_ASSERT(path != nullptr, -1);
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return unlink(path);
  // Files are unlinked while directories are only collected, because rmdir needs them empty. A
  // failure in this phase leaves every directory in place, but files already unlinked stay gone.
  std::vector<std::string> to_visit{path};
  std::vector<std::string> visited;
  while (!to_visit.empty()) {
    std::string dir = std::move(to_visit.back());
    to_visit.pop_back();
    // O_NOFOLLOW: a directory swapped for a link since it was listed is
    // not entered.
    const os_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -1;
    std::vector<std::pair<std::string, bool>> names;
    if (!os_dir_names_at(fd.get(), &names)) return -1;
    for (const auto& [name, is_dir] : names) {
      std::string sub = os_path_join(dir, name);
      if (is_dir) {
        to_visit.push_back(std::move(sub));
      } else if (unlink(sub.c_str()) != 0) {
        return -1;
      }
    }
    visited.push_back(std::move(dir));
  }
  // A parent is visited before its children, so the reverse order empties it first: visited r, b,
  // a, a/c is removed as a/c, a, b, r.
  for (auto it = visited.rbegin(); it != visited.rend(); ++it) {
    if (rmdir(it->c_str()) != 0) return -1;
  }
  return 0;
}

int os_prune_files(const char* dir, const char* pattern, int count) {
  PL_CHK_ASSERT(dir != nullptr && count >= 0, -1);
  os_dir_ptr d = os_opendir(dir, pattern, 0);
  if (!d) return -1;
  std::vector<std::string> names;
  while (const os_dirent* e = os_readdir(d.get())) {
    if (e->type == OS_TYPE_FILE) names.push_back(e->name);
  }
  if (names.size() <= static_cast<size_t>(count)) return 0;
  // The names that sort last are kept. The order is bytewise, so "log.10" comes before "log.9".
  std::sort(names.begin(), names.end());
  int removed = 0;
  int first_errno = 0;
  // With 5 names and count 2 this removes indexes 0 to 2. A failed unlink does not stop the loop;
  // the first error is reported at the end.
  for (size_t i = 0; i + static_cast<size_t>(count) < names.size(); ++i) {
    if (unlink(os_path_join(dir, names[i]).c_str()) == 0) {
      ++removed;
    } else if (first_errno == 0) {
      first_errno = errno;
    }
  }
  if (first_errno != 0) {
    errno = first_errno;
    return -1;
  }
  return removed;
}
