// The extended attributes of subdirectories in copy and sync modes
// (CMD_DIR_STREAMS). A subdirectory's attributes are listed with it, in its
// parent's subdirectory list, as stream items; they are handled like a
// directory's files: compared with the destination's, transferred, and the
// destination's attributes that the source lacks deleted by the pairing
// (in the modes where the pairing deletes).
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
