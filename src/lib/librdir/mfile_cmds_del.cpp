// The batch commands that remove and link: delete lists, directory
// clearing, the initial-sync list and hard links (see mfile_cmds.h). Every
// name is resolved beneath the batch directory (mfile_at.h) and no removal
// ever follows a symbolic link.
#include <fcntl.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/path.h"
#include "librdir/mfile_at.h"
#include "librdir/mfile_cmds_util.h"
#include "librdir/mfile_path.h"

namespace {

// Runs the removal, sync and hard-link commands, turning each request into a "%d\t" result on the
// batch queue. The list commands open the batch directory once, then build, resolve and act on one
// name per line, so a bad name or a failed removal costs only its own result. Clearing a directory
// works from the names it reads there instead of a list. The batch supplies the root descriptor,
// the result queue and the mode and owners for new directories.
constexpr const char* kTag = "rdir";

}  // namespace

// Returns 0 whatever the single removals gave, because the line callback never stops the list;
// failures show only in the queued codes.
int libmfile_del_list(mfile_batch& b, const std::string& dir, std::string& list, int dirs) {
  const mfile_dir d = mfile_at_open_dir(b.root_fd, dir);
  mfile_for_each_line(list, [&](char* line) {
    mfile_name n;
    int rc = mfile_name_build_unescape(&n, dir, line);
    if (rc == 0) {
      mfile_at at;
      int r = mfile_at_resolve(d, n.rel, false, &at);
      // Only a plain name can lead to a tree removal; a name with a type goes to mfile_at_remove
      // with its stream even when `dirs` is set.
      if (r == 0) r = (dirs && n.type.empty()) ? mfile_at_remove_tree(at) : mfile_at_remove(at, n.type, n.stream);
      // The code comes from errno, so it is taken before any other call can change it.
      if (r != 0) rc = mfile_last_verr();
    }
    mfile_put_ret(b, rc);
    return true;
  });
  return 0;
}

int libmfile_del_dir_entries(mfile_batch& b, const std::string& dir, int dirs) {
  // Opened for reading because the descriptor serves both the listing and the removals below.
  mfile_dir d = mfile_at_open_dir(b.root_fd, dir, false, O_RDONLY);
  os_fd fd = std::move(d.fd);
  if (!fd) {
    char text[32];
    int n = snprintf(text, sizeof text, "D\t%d\t$", os_verr_get(d.err));
    libmfile_put(b, text, static_cast<size_t>(n));
    return 0;
  }
  // Names first, removals after: the directory is not changed while it is
  // being read. A symbolic link counts as a file, never as the directory it
  // may point to. A read error ends the listing with the names read so far.
  std::vector<std::pair<std::string, bool>> entries;
  os_dir_names_at(fd.get(), &entries);
  libmfile_put(b, "F\t", 2);
  for (const auto& [name, is_dir] : entries) {
    int rc = 0;
    if (os_path_join(dir, name).size() + 2 > MFILE_PATH_MAX) {
      rc = VERR_FILENAME_TOO_LONG;
    } else {
      // Entries of the other kind leave no result: with `dirs` 1, one file and two subdirectories
      // with short names give two codes.
      if (is_dir != (dirs != 0)) continue;
      int r = dirs ? os_remove_tree_at(fd.get(), name.c_str()) : mfile_at_remove_plain(fd.get(), name.c_str());
      if (r != 0) rc = mfile_last_verr();
    }
    mfile_put_ret(b, rc);
  }
  // The closing mark is sent even if removals failed; an empty directory replies "F\t$".
  libmfile_put(b, "$", 1);
  return 0;
}

int libmfile_sync_init_list(mfile_batch& b, const std::string& dir, std::string& list) {
  const mfile_dir d = mfile_at_open_dir(b.root_fd, dir);
  bool whole = mfile_for_each_line(list, [&](char* line) {
    char cmd = line[0];
    if (cmd != 'C' && cmd != 'F' && cmd != 'D') {
      LOG2(LOG2_ERR, kTag, "cmd=%c invalid\n", cmd);
      return false;
    }
    // Skips the letter and one separator of any kind, so "F\ta" names "a". A lone "F" gives an
    // empty name instead of a pointer past the NUL.
    const char* name = line[1] != '\0' ? line + 2 : line + 1;
    mfile_name n;
    int rc = mfile_name_build_unescape(&n, dir, name);
    if (rc == 0) {
      mfile_at at;
      int r = mfile_at_resolve(d, n.rel, false, &at);
      if (r == 0) {
        if (cmd == 'C') {
          r = mfile_at_mkdir(at, b.dir_mode, b.uid, b.gid);
        } else if (cmd == 'F') {
          r = mfile_at_remove(at, n.type, n.stream);
        } else {
          r = mfile_at_remove_tree(at);
        }
      }
      if (r != 0) rc = mfile_last_verr();
    }
    LOG2(LOG2_DBG, kTag, "cmd=%c path=[%s] ret=%d", cmd, n.path.c_str(), rc);
    mfile_put_ret(b, rc);
    return true;
  });
  return whole ? 0 : -1;
}

int libmfile_create_hardlink_list(mfile_batch& b, const std::string& base, const std::string& sub,
                                  std::string& list) {
  const mfile_dir d = mfile_at_open_dir(b.root_fd, base);
  bool whole = mfile_for_each_line(list, [&](char* line) {
    char* tab = strchr(line, '\t');
    if (tab == nullptr) {
      LOG2(LOG2_ERR, kTag, "invalid name_list\n");
      return false;
    }
    *tab = '\0';
    mfile_name target;
    mfile_name link;
    int rc = mfile_name_build_unescape(&target, base, tab + 1);
    // Only the link name gets `sub`: with `sub` "s", the line "a\tb" links base/s/a to base/b.
    // Both are resolved from the one `base` descriptor.
    if (rc == 0) rc = mfile_name_build_unescape(&link, base, line, sub);
    if (rc == 0) {
      const char* tpath = target.path.c_str();
      const char* lpath = link.path.c_str();
      LOG2(LOG2_DBG, kTag, "link [%s] <- [%s]", tpath, lpath);
      mfile_at tat;
      mfile_at lat;
      bool ok = mfile_at_resolve(d, target.rel, false, &tat) == 0 && mfile_at_resolve(d, link.rel, false, &lat) == 0;
      if (ok) {
        struct stat st;
        // The link path is looked up first so that a missing entry is not logged as a failed
        // removal. A removal error is only logged; the link call decides the result.
        if (fstatat(lat.dir, lat.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            mfile_at_remove(lat, link.type, link.stream) != 0)
          LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "remove [%s] error: ", lpath);
        ok = mfile_at_link(tat, lat) == 0;
      }
      if (!ok) {
        rc = mfile_last_verr();
        LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "link [%s] <- [%s] eno=%d error: ", tpath, lpath, rc);
      }
    }
    mfile_put_ret(b, rc);
    return true;
  });
  return whole ? 0 : -1;
}
