// Special entries: FIFOs, character and block devices and Unix sockets,
// made from a file type, permission bits and a device number. No shared
// state; any thread.
#pragma once
#include <cstdint>

// True when `mode` (a POSIX st_mode) names a FIFO, a device or a socket.
bool os_is_special_mode(uint32_t mode);

// Creates at `path` the special entry whose file type the type bits of
// `mode` name, with the permission bits of `mode` (the umask applies), and
// for a character or block device the device number `rdev` (ignored
// otherwise). A socket is made as a bare name, like a FIFO: nothing listens
// on it. Gives 0, or -1 with errno set: EINVAL when `mode` names no special
// type, EPERM when the caller may not make that device, EEXIST when the
// path is taken.
int os_mknode(const char* path, uint32_t mode, uint64_t rdev);
// The same for `name` in the directory open at `dirfd` (AT_FDCWD: a path).
int os_mknode_at(int dirfd, const char* name, uint32_t mode, uint64_t rdev);

// Makes the FIFO or socket that `mode` names in place of whatever non-directory
// entry `name` is now, for a record that carries no device number: a
// character or block device fails with ENOTSUP rather than turning into
// something else.
int os_mknode_replace_at(int dirfd, const char* name, uint32_t mode);
