// Changing the local tree: creating directories, files and symbolic links
// with given metadata, applying metadata, removing entries and whole trees,
// hard links and pruning old files.
//
// Paths are plain NUL-terminated texts except where a multi-part name is
// stated (path.h). Failures give -1 with errno set. No shared state: any
// thread may call these functions.
#pragma once
#include <fcntl.h>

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
// os_mkdir_p of everything before the last "/"; -1 (EINVAL) when the path
// has no separator. Only "/" separates: "\" is an ordinary name byte.
int os_mkdir_parent(const char* path);

// `path` is a multi-part name. A plain path: removes the file, link or empty
// directory. Type "X" or "P": deletes that extended attribute (final link
// not followed); type "A": the ACL of the kind its name gives (see
// libpal/vfile/os_acl.h). Another type fails with errno from VERR_NOT_SUPPORTED; a name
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

// The entry os_meta_apply changes: `name` in the directory open at `dir_fd`
// (AT_FDCWD: `name` is a plain path), or, when `name` is null, the open file
// `fd`.
struct os_meta_at {
  int dir_fd = AT_FDCWD;
  const char* name = nullptr;
  int fd = -1;
};

// What os_meta_apply changes (OS_META_ALL: owner, mode and times), and one
// variant for a file that was just created.
enum : uint32_t {
  OS_META_OWNER = 0x1,
  OS_META_MODE = 0x2,
  OS_META_TIMES = 0x4,
  OS_META_ALL = 0x7,
  // A new file: a failed mode change is not counted, and a time of 0 is left
  // as it is (the access time also when rec.ctime is 0).
  OS_META_NEW = 0x10,
};

// The one place that applies owner, mode and times of `rec` to an entry,
// never following a final symbolic link: the owner first (changing it
// clears the set-ID bits; when it cannot be changed, they are dropped from
// the mode), then the permission bits (never on a symbolic link: Linux has
// none), then access and modification time (whole seconds). A failure does
// not stop the rest; each is logged at debug level under `log_path` (null:
// the name) and the result is -1 with errno from the first failure, else 0.
int os_meta_apply(const os_meta_at& at, const os_stat_attr& rec, uint32_t what, const char* log_path = nullptr);

// The permission bits os_meta_apply gives for `rec` (its attribute value's
// under OS_TYPE_F_NOMODE).
uint32_t os_meta_perm(const os_stat_attr& rec);

// Drops from `rec`'s permission bits what lets a program run with its
// owner's or group's rights: set-user-ID and set-group-ID, and the sticky
// bit on anything but a directory (where it only guards removals).
void os_meta_strip_setid(os_stat_attr* rec);
// The same for bare permission bits of an entry of the kind `is_dir` says.
uint32_t os_perm_strip_setid(uint32_t perm, bool is_dir);

// os_meta_apply of everything on the plain path `path`.
int os_set_file_lstat(const char* path, const os_stat_attr& rec);
// Removes what stands at `path` when it is neither a regular file nor a
// directory (a symbolic link, a FIFO, a socket, a device), so that a file
// written there next is made, not opened through the old entry (a link's
// target, say). 0 when nothing is left to remove, or -1 with errno.
int os_clear_non_file(const char* path);
// The same for the entry `name` of the open directory `dir_fd`.
int os_clear_non_file_at(int dir_fd, const char* name);
// Creates what `rec` describes at `path` and gives it `rec`'s metadata: a
// directory (with its missing parents), a symbolic link to rec.link (an
// empty directory or a file in its place is removed first), or else a
// regular file (truncated when it exists, made in place of any other
// non-directory entry, never through a link; missing parents are made).
// For a file the result is 0 when owner and times were set.
int os_create_file_or_dir(const char* path, const os_stat_attr& rec);
// Multi-part form of os_create_file_or_dir: a plain path is created as
// above; type "X" or "P" creates the named extended attribute with an
// empty value; type "A" sets the ACL that its name holds whole; type "S" fails with errno from VERR_NOT_SUPPORTED, anything else with
// errno from VERR_INVALID_PARAMETER.
int os_create_entry(const char* path, const os_stat_attr& rec);
