// Operations on paths of the server that need no open file: create a file,
// directory or link with metadata (10040, composite paths 10041), set the
// metadata of a path (10038), set times with or without following a final
// link (10029, 10030), make a directory with its parents (10042), remove a
// file or a directory (10037, 10036). Paths are sent tab-escaped.
//
// What the daemon does (as the local engine does with libpal/os/entry.h,
// on names resolved beneath its root, never following a final link):
// - create: a directory or a file gets its missing parents, a link replaces
//   a file or empty directory of its name and points to `link` as given
//   (the target text itself, not escaped: it is never resolved); then
//   owner, mode (not on a link) and times. The owner only when the daemon
//   runs as root. A composite "f\0X\0name\0\0" makes the extended
//   attribute `name` of f, empty.
// - set metadata: mode (not on a link), owner (an id of OS_ID_NONE is left;
//   a daemon not running as root changes only ids that differ), access and
//   modification time (a time of 0 is left as it is).
// - remove2: a file, link or empty directory; rmdir2: the entry with
//   everything below it. Neither removes the root itself.
//
// Results: 0, or -1 with c->err filled (server refusals carry the server's
// code and text). One thread at a time, like the context.
#pragma once
#include <string>

#include "libpal/os/listdir.h"
#include "libqvsd/vozo_cli_file.h"

// Creates `path` as `meta.type` says (file, directory or symbolic link to
// `link`) with that metadata (10040). A composite path (NUL-separated parts
// ended by an empty part, see cdir_path_build) goes through 10041.
int vozo_cli_create(vozo_cli* c, const std::string& path, const std::string& link, const vozo_meta& meta);
int vozo_cli_create_zz(vozo_cli* c, const std::string& path_zz, const std::string& link, const vozo_meta& meta);
int vozo_cli_set_meta(vozo_cli* c, const std::string& path, const vozo_meta& meta);
// Sets the times of `path`; `follow` selects 10029, else 10030 (lutime).
int vozo_cli_utime(vozo_cli* c, const std::string& path, os_time atime, os_time mtime, os_time ctime, bool follow);
// The same without waiting for the answer (lutime): its outcome joins
// c->deferred when a later exchange reads it (vozo_cli_settle). A status
// of the send.
int vozo_cli_lutime_deferred(vozo_cli* c, const std::string& path, os_time atime, os_time mtime);
int vozo_cli_mkdirs(vozo_cli* c, const std::string& path);
// Servers from 1.7.8.
int vozo_cli_remove2(vozo_cli* c, const std::string& path, int flag);
int vozo_cli_rmdir2(vozo_cli* c, const std::string& path, int flag);
