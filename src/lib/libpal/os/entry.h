// Changing the local tree: creating directories, files and symbolic links
// with given metadata, applying metadata, removing entries and whole trees,
// hard links and pruning old files.
//
// Paths are plain NUL-terminated texts except where a multi-part name is
// stated (path.h). Failures give -1 with errno set. No shared state: any
// thread may call these functions.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "libpal/os/listdir.h"

// "Not given" for an owner id.
inline constexpr uint32_t OS_ID_NONE = 0xFFFFFFFF;

// The metadata to apply to an entry (the attribute record of the stat-line
// formats). Times are whole seconds.
struct os_stat_attr {
  std::string link;     // target of a symbolic link
  uint32_t type = 0;    // type word (OS_TYPE_* of listdir.h)
  uint32_t mode = 0;    // POSIX mode
  uint32_t attrib = 0;  // attribute value; its permission bits replace mode under OS_TYPE_F_NOMODE
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t atime = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;
};

// Creates one directory with `mode`; an existing directory is success, any
// other existing object fails with EACCES. The owner is set only when both
// ids are given (not OS_ID_NONE).
int os_mkdir(const char* path, uint32_t mode, uint32_t uid, uint32_t gid);
// Creates every missing directory along `path` (mode 0755), `path` included.
int os_mkdir_p(const char* path);
// os_mkdir_p of everything before the last "/" or "\"; -1 (EINVAL) when the
// path has no separator.
int os_mkdir_parent(const char* path);

// `path` is a multi-part name. A plain path: removes the file, link or empty
// directory. Type "X": deletes that extended attribute (final link not
// followed). Another type fails with errno from VERR_NOT_SUPPORTED; a name
// without parts with errno from VERR_INVALID_PARAMETER. `flag` is the
// callers' removal mode; every mode removes the same way.
int os_remove_entry(const char* path, int flag);
// Removes `path` with everything below it. Never follows a symbolic link:
// links are removed as entries, and a `path` that is not a directory is
// removed as an entry. Stops with -1 at the first failure. `flag` changes
// nothing.
int os_remove_tree(const char* path, int flag);
// Of the regular files in `dir` whose names match the glob `pattern`, keeps
// the last `count` in ascending byte order of the names and removes the
// others. Gives the number removed, or -1 when `dir` cannot be listed or a
// removal failed (the others are still attempted).
int os_prune_files(const char* dir, const char* pattern, int count);

// Makes the hard link `new_path` to `existing`.
int os_link(const char* existing, const char* new_path);
// Sets access (times[0]) and modification (times[1]) time of `path` without
// following a final symbolic link.
int os_lutime(const char* path, const std::array<os_time, 2>& times);

// Applies owner, mode and times (access atime, modification mtime, 0 ns) of
// `rec` to `path` without following a final link. An owner or mode failure
// does not stop the rest and gives -1 at the end; when the owner cannot be
// set, the set-user-ID and set-group-ID bits are dropped from the mode. A
// symbolic link keeps its mode (Linux has no permission bits on links).
int os_set_file_lstat(const char* path, const os_stat_attr& rec);
// Creates what `rec` describes at `path` and gives it `rec`'s metadata: a
// directory (with its missing parents), a symbolic link to rec.link (an
// empty directory or a file in its place is removed first), or else a
// regular file (truncated when it exists; missing parents are made). For a
// file the result is 0 when owner and times were set.
int os_create_file_or_dir(const char* path, const os_stat_attr& rec);
// Multi-part form of os_create_file_or_dir: a plain path is created as
// above; type "X" creates the named extended attribute with an empty value;
// type "S" fails with errno from VERR_NOT_SUPPORTED, anything else with
// errno from VERR_INVALID_PARAMETER.
int os_create_entry(const char* path, const os_stat_attr& rec);
