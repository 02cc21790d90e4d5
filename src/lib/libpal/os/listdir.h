// Local directory listing: the metadata record `os_dirent` that every
// enumerator turns into a stat line, the directory stream that fills it one
// entry at a time, and the single-path form `os_ldirent`.
//
// Threading: a stream and its record belong to the thread that opened it; the
// functions keep no shared state and any thread may call them.
// Errors: a failure gives -1 or null with `errno` set (never an errp).
#pragma once
#include <dirent.h>

#include <cstdint>
#include <memory>
#include <string>

// Type word: the entry type and flag bits. The entry type is read through
// OS_TYPE_MASK, which leaves out the link bit: a link to a directory
// (OS_TYPE_DIR | OS_TYPE_F_LINK) is a directory for walks and creation.
enum : int32_t {
  OS_TYPE_MASK = 0xff,
  OS_TYPE_DIR = 1,    // directory
  OS_TYPE_FILE = 2,   // regular file (also a symbolic link, with OS_TYPE_F_LINK)
  OS_TYPE_OTHER = 3,  // FIFO, character or block device, socket

  OS_TYPE_F_LINK = 0x100,      // symbolic link, or a crossed mount point (link ".")
  OS_TYPE_F_JUNCTION = 0x200,  // Windows junction (only in records other modules build)
  OS_TYPE_F_SPARSE = 0x400,    // regular file with fewer blocks allocated than its size
  OS_TYPE_F_NOMODE = 0x800,    // mode is not a POSIX mode; use the default mode instead
  OS_TYPE_F_SUBDIR = 0x1000,   // directory holding at least one subdirectory
};

// Listing flags of os_opendir, os_ldirent and os_lsdir_iterative_sort. Other
// bits are kept with the stream and ignored.
enum : uint32_t {
  OS_LS_ABS_LINK = 0x2,     // give link targets as absolute paths
  OS_LS_XATTR = 0x4,        // fill os_dirent::xattr with the user namespace's attributes
  OS_LS_ACL = 0x8,          // ... and the entry's POSIX ACLs (kind "A")
  OS_LS_PRIV_XATTR = 0x40,  // with OS_LS_XATTR: the "security." and "trusted." attributes too
  OS_LS_SUBDIR = 0x20,      // set OS_TYPE_F_SUBDIR on directories holding a subdirectory
  OS_LS_MOUNT = 0x10000,    // a subdirectory on another device is a mount point
  OS_LS_AS_GIVEN = 0x100000,  // os_opendir keeps the path as given instead of
                              // resolving it (a readlink per component); for
                              // walks that only enter real directories below
                              // a resolved root
  OS_LS_BENEATH = 0x200000,   // set by os_opendir_beneath: nothing is looked
                              // up outside the listed directory (a link's
                              // target is never examined)
};

// Longest stored name (characters) and link target.
inline constexpr size_t OS_NAME_MAX = 511;
inline constexpr size_t OS_PATH_MAX = 4095;

struct os_time {
  int64_t sec = 0;
  int64_t nsec = 0;
};

// One directory entry's metadata. Plain value type; copying copies the texts.
struct os_dirent {
  int32_t type = 0;   // type word (OS_TYPE_*); 0 when the entry could not be examined
  uint32_t mode = 0;  // st_mode as the system reports it (file type and permissions)
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t size = 0;
  os_time atime;
  os_time mtime;
  os_time ctime;
  int64_t nlink = 0;
  int64_t dev = 0;
  int64_t rdev = 0;
  int64_t ino = 0;
  int64_t blksize = 0;
  int64_t blocks = 0;  // 512-byte blocks allocated
  // Extended-attribute list ("name\tX\tsize\n" per attribute, see
  // os_get_file_xattr_info); empty when not asked for or when there is none.
  std::string xattr;
  std::string link;  // link target, "." for a mount point, else empty (at most OS_PATH_MAX)
  std::string name;  // last path component (cut to OS_NAME_MAX)
};

// Directory stream. Owns its DIR handle, its texts and the current record;
// closing happens when the owning pointer is released.
struct os_dir {
  os_dir() = default;
  os_dir(const os_dir&) = delete;
  os_dir& operator=(const os_dir&) = delete;
  ~os_dir();

  std::string path;     // canonical absolute path when the system can give it
                        // (the path as given with OS_LS_AS_GIVEN or beneath)
  std::string reach;    // path through which entries are named for lookups
                        // by path (extended attributes); empty: `path`
  std::string pattern;  // glob pattern the names must match; empty: no filtering
  uint32_t flags = 0;   // listing flags
  int64_t dev = 0;      // device of the listed directory
  int64_t count = 0;    // names read so far (matched or not)
  os_dirent ent;        // current record, overwritten by every os_readdir
  DIR* handle = nullptr;
};
using os_dir_ptr = std::unique_ptr<os_dir>;

// Opens `path` for listing. `pattern` may be null or empty. Gives null with
// errno set when the directory cannot be opened.
os_dir_ptr os_opendir(const char* path, const char* pattern, uint32_t flags);
// Opens the directory `path` beneath the directory open at `base_fd`: the
// leading "/" of `path` are dropped and the rest is resolved by the kernel
// beneath `base_fd` (libpal/os/beneath.h), so that neither ".." nor a
// symbolic link leads out of it (errno EACCES then). The stream keeps
// `path` as its path, adds OS_LS_BENEATH to `flags` and never looks up
// anything outside the directory it lists. `base_fd` must stay open while
// the stream is used.
os_dir_ptr os_opendir_beneath(int base_fd, const char* path, uint32_t flags);
// The next entry (including "." and ".."), or null at the end: errno is 0
// after a clean end and the system's error otherwise. The record belongs to
// the stream and is overwritten by the next call. An entry that cannot be
// examined is returned with only its name set (type 0).
os_dirent* os_readdir(os_dir* dir);
// The next name of the stream (including "." and ".."), without examining
// the entry, or null at the end (errno as os_readdir). *is_dir tells
// whether os_readdir would give it as a directory (a link to one included
// unless the stream is beneath); the system's entry type answers that
// without a lookup for all but links and unknown types. The name belongs
// to the stream until its next read. For walks that order the names before
// examining each entry with os_readdir_entry.
const char* os_readdir_name(os_dir* dir, bool* is_dir);
// The record os_readdir gives for the entry `name` of the stream's
// directory (belonging to the stream as os_readdir's).
os_dirent* os_readdir_entry(os_dir* dir, const char* name);
// Closes the stream (the same as letting the pointer go).
void os_closedir(os_dir_ptr dir);

// Fills `out` for one path without following a final symbolic link (a link
// is type OS_TYPE_FILE | OS_TYPE_F_LINK whatever it points to). One trailing
// "/" is ignored. Gives 0, or -1 with errno set.
int os_ldirent(const char* path, uint32_t flags, os_dirent* out);

// os_ldirent for the entry `name` of the directory open at `dirfd` (an
// O_PATH descriptor will do; "" examines `dirfd` itself). The final
// component is not followed, a link target is given as stored, and nothing
// outside `dirfd` is looked up. Gives 0, or -1 with errno set.
int os_ldirent_at(int dirfd, const char* name, os_dirent* out);

// 1 when the directory holds a subdirectory (a link to a directory counts),
// 0 when not, -1 with errno set when it cannot be read.
int os_dir_is_has_subdir(const char* path);
