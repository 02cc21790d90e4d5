// The transfers of one directory's selected files when a remote side is
// involved, by direction: remote source to local destination
// (rl_file_list), local source to remote destination
// (lr_up_small_file_list) and remote to remote (rr_file_list). The
// selection is sorted by size, so the empty files come first, then the
// small files that travel in batches, then the big files that are streamed
// one by one through the file-data handles (cp_big_file_list).
//
// Threads: the command-queue thread. Each returns 0, or the failure.
#pragma once
#include <vector>

#include "libcdir/cdir_sync.h"

struct libcdir_ctx;
struct rdir_stat;

int rl_file_list(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel);
int lr_up_small_file_list(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel);
int rr_file_list(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel);
