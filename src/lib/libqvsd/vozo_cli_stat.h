// Stat, statfs and owner lookups on the server. Each returns 0 (or the
// value) on success, -1 with c->err filled on failure.
#pragma once
#include <string>

#include "libpal/os/listdir.h"
#include "libpal/os/statfs.h"
#include "libqvsd/vozo_cli.h"

// Stat by path through text command 10006 (the long stat line). With
// OS_LS_XATTR in `flag`, out->xattr gets the attribute list when the
// server sends one.
int vozo_cli_stat(vozo_cli* c, const std::string& path, uint32_t flag, os_dirent* out);
// The attribute list of `path` (lines "name\tkind\tsize\n", as
// os_get_file_xattr_info gives them) through 10006 with the listing flags
// `ls_flags` (OS_LS_XATTR, OS_LS_PRIV_XATTR, OS_LS_ACL).
// 0; -1 with c->err filled, VERR_NOT_SUPPORTED from a server whose line
// carries no list (an older server, which ignores the flag): then nothing
// is known about the attributes, not even that there are none.
int vozo_cli_xattr_info(vozo_cli* c, const std::string& path, std::string* list, uint32_t ls_flags = OS_LS_XATTR);
// Stat by path with the binary commands: 6, or 7 from servers with
// has_v153; `nofollow` uses 28 (lstat).
int vozo_cli_stat_bin(vozo_cli* c, const std::string& path, bool nofollow, os_dirent* out);
// Sends the request built in c->req as `cmd` and reads the stat attributes
// of the answer into `out`: the short set, or with `ns` the long one
// (nanoseconds and st_ fields).
int cli_stat_get(vozo_cli* c, int cmd, bool ns, os_dirent* out);
// File-system totals of the file system holding `path` (command 5).
// *vol_name gets the volume name (at most 255 characters) when given.
int vozo_cli_statfs(vozo_cli* c, const std::string& path, os_statfs_rec* out, std::string* vol_name);
// Resolves a user ("uid") or group ("gid") name on the server (code 12).
int vozo_cli_owner_id(vozo_cli* c, const char* kind, const std::string& name, uint32_t* id);
