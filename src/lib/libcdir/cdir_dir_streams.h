// The extended attributes and ACLs of directories in copy and sync modes. A
// subdirectory's attributes are listed with it, in its parent's
// subdirectory list, as stream items (CMD_DIR_STREAMS); the root has no
// parent listing, so its own are asked of each side's root
// (CMD_ROOT_STREAMS) and named after the directory itself, ".". Either
// way they are handled like a directory's files: compared with the
// destination's, transferred, and the destination's attributes that the
// source lacks deleted by the pairing (in the modes where the pairing
// deletes).
//
// Threads: the command-queue thread; the walk only asks whether a list
// holds stream items before it posts the directory's commands.
#pragma once

struct libcdir_ctx;
struct mstat;
struct rdir_stat;

// True when the subdirectory list `dirs` (may be null) holds a stream item.
bool cdir_has_stream_items(mstat* dirs);

// CMD_DIR_STREAMS in copy and sync modes, after the directory's
// subdirectories were created.
void cdir_cmd_dir_streams(libcdir_ctx* ctx, const char* text, rdir_stat* rec);

// CMD_ROOT_STREAMS in copy and sync modes with attributes: the root's own
// attributes, after the root's entries and before its times are set. A
// side that cannot list them (a server that does not) leaves them alone,
// logged and counted as a failure, rather than have its silence read as
// "none" and the destination's deleted.
void cdir_cmd_root_streams(libcdir_ctx* ctx, const char* text, rdir_stat* rec);
