// ACLs that a destination entry inherits without its source having them.
// An entry made in a directory with a default ACL gets that ACL from the
// kernel (a directory as its access and default ACL, anything else as its
// access ACL), and so does the temporary that replaces a file. A source
// entry with ACLs of its own has them set exactly afterwards (its items of
// kind "A"); one without must lose what it inherited, or the destination
// grants what the source does not.
//
// Threads: the command-queue thread.
#pragma once

struct libcdir_ctx;
struct rdir_stat;

// In copy and sync modes with ACLs, after the entries of the directory
// `rec` were written (CMD_DIR_DONE, before its subdirectories' entries are
// made): when the source directory has a default ACL, removes from its
// destination entries the ACLs their source entries lack (links and hard
// links aside). Failures are logged and counted in the ACL group. Nothing
// in a dry run.
void cdir_drop_inherited_acls(libcdir_ctx* ctx, rdir_stat* rec);
