// Opening steps of a run that follow the allocation of the context: the
// classification of both sides and the per-mode decisions
// (`libcdir_init_env`), and the endpoint handles and threads of the mode
// (`dir_cp_sync_init`). Used by libcdir_open only (caller's thread).
#pragma once

struct libcdir_ctx;
struct libcdir_param;

// The POSIX decision from the two sides' is_posix (and is_local): sets
// dst_posix, need_posix_id, need_posix_mode and is_posix_2_win.
void cdir_init_posix_flag(libcdir_ctx* ctx);

// Classifies both sides, checks that the source exists (except statfs),
// applies the mode's defaults (sub_mode, list output, comparison, name
// dropping, hard-link tables), computes the direction and completes the
// option records of `param`. 0, or -1 with the reason in param->errp.
int libcdir_init_env(libcdir_ctx* ctx, libcdir_param* param);

// Opens the endpoint handles the mode needs and starts the work thread
// "cdir_work" (or "file_work" for a single-file source) and the timer task
// "stat_timer". Copy and sync of a tree check first that the destination is
// not a file.
// 0, or -1 with the reason in param->errp.
int dir_cp_sync_init(libcdir_ctx* ctx, libcdir_param* param);
