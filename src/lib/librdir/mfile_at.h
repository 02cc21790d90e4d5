// The entry operations of the batch commands, done beneath the batch
// directory with the kernel's help (libpal/os/beneath.h): the directory of
// a list name is resolved beneath the batch directory's descriptor, and the
// operation acts on the last component relative to it, never following a
// symbolic link there. A name that would lead out of the batch directory,
// through ".." or a symbolic link, fails with errno EACCES (so the result
// code is VERR_ACCESS_DENIED) and nothing is touched.
//
// Each function mirrors the path-based operation of libpal/os/entry.h named
// in its comment and fails the same way: -1 (or an empty os_fd) with errno
// set. Extended attributes are addressed by kind and name
// (libpal/vfile/os_xattr.h), ACLs by their text (libpal/vfile/os_acl.h). Only a batch's command thread calls these.
#pragma once
#include <fcntl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libpal/os/beneath.h"
#include "libpal/os/entry.h"

// The batch directory held open for one command, or the errno of its
// failed open (then every name of the command fails with it).
struct mfile_dir {
  os_fd fd;
  int err = 0;
};

// A list name resolved beneath its batch directory: the directory holding
// the entry, and the entry's name in it ("." for that directory itself).
struct mfile_at {
  int dir = -1;     // the batch directory's descriptor for a name without
                    // a directory part, else `owned`
  os_fd owned;      // the entry's directory when it had to be opened
  std::string leaf;
  int base = -1;    // the batch directory's descriptor (not owned)
  std::string rel;  // the name relative to it
};

// Opens the batch directory `dir`: as given (it is the caller's choice), or
// beneath `root_fd` when that is >= 0 (leading "/" dropped; leaving it
// fails with EACCES). `make` first creates it with its parents (mode 0755),
// beneath `root_fd` too. `flags`: the open(2) flags (O_PATH, or O_RDONLY
// to list it).
mfile_dir mfile_at_open_dir(int root_fd, const std::string& dir, bool make = false, int flags = O_PATH);

// Resolves `rel` beneath the batch directory into `*out`; `make_dirs`
// creates missing directories on the way (mode 0755).
int mfile_at_resolve(const mfile_dir& d, const std::string& rel, bool make_dirs, mfile_at* out);

// Opens the entry for reading; a final symbolic link is refused (EACCES).
os_fd mfile_at_open_read(const mfile_at& at);
// Opens the entry for writing, created or truncated (mode 0644). Whatever
// is there that is not a regular file or a directory (a symbolic link, a
// FIFO, a device) is removed first, never written through.
os_fd mfile_at_open_write(const mfile_at& at);

// os_meta_apply of everything on the entry (final link not followed);
// `log_path` names the entry in the log lines.
int mfile_at_set_stat(const mfile_at& at, const os_stat_attr& rec, const char* log_path);
// The same on the open file `fd`.
int mfile_at_set_stat_fd(int fd, const os_stat_attr& rec, const char* log_path);
// The metadata of a file that has just been created, on its open `fd`
// (os_meta_apply with OS_META_NEW).
int mfile_at_init_file_stat(int fd, const os_stat_attr& rec);

// os_create_entry: a plain name (`type` empty) is created as os_create_file_or_dir
// would (a directory, a symbolic link, or else a regular file); type "X" or
// "P" creates the extended attribute `stream` with an empty value; type "A"
// sets the ACL that `stream` holds.
int mfile_at_create(const mfile_at& at, const std::string& type, const std::string& stream,
                    const os_stat_attr& rec, const char* log_path);
// os_remove_entry: a plain name removes the file, link or empty directory;
// type "X" or "P" deletes the extended attribute `stream`, type "A" the ACL
// of the kind `stream` names.
int mfile_at_remove(const mfile_at& at, const std::string& type, const std::string& stream);
// The plain removal of os_remove_entry for the entry `name` of the
// directory open at `dirfd` (rmdir for a directory, else unlink).
int mfile_at_remove_plain(int dirfd, const char* name);
// os_remove_tree: the entry with everything below it, links never followed.
int mfile_at_remove_tree(const mfile_at& at);
// os_mkdir: one directory with `mode`; an existing directory (or a link
// that leads to one beneath the batch directory) is success, anything else
// there fails with EACCES; the owner is set when both ids
// are given.
int mfile_at_mkdir(const mfile_at& at, uint32_t mode, uint32_t uid, uint32_t gid);
// os_link: the hard link `link` to `target` (a final symbolic link at the
// target is linked itself, never followed).
int mfile_at_link(const mfile_at& target, const mfile_at& link);

// The value of the extended attribute of kind `kind` ("X" or "P") and name
// `name` of the entry.
int mfile_at_xattr_get(const mfile_at& at, const std::string& kind, const std::string& name,
                       std::vector<uint8_t>* value);
// Replaces the value of that extended attribute of the entry.
int mfile_at_xattr_set(const mfile_at& at, const std::string& kind, const std::string& name, const void* data,
                       size_t len);
// Deletes that extended attribute of the entry.
int mfile_at_xattr_remove(const mfile_at& at, const std::string& kind, const std::string& name);
// Sets / deletes the ACL that `stream` describes (libpal/vfile/os_acl.h).
int mfile_at_acl_set(const mfile_at& at, const std::string& stream);
int mfile_at_acl_remove(const mfile_at& at, const std::string& stream);
