// The guard of param=max_delete: a sync deletes at most that many entries.
//
// A directory's pairing hands over all the deletions it would make at once;
// they go ahead together when the run's deletions, these included, stay
// within the limit, and none of them does otherwise. Once one directory's
// deletions were refused every later one is refused too (still counted), so
// an empty or unmounted source deletes nothing at all: its root pairing
// holds every top-level entry. Command thread; a dry run decides alike.
#pragma once
#include <utility>
#include <vector>

#include <string>

#include "librdir/stat_mstat.h"

struct libcdir_ctx;
struct rdir_stat;

// One deletion a pairing would make: the destination item and its
// operation (CDIR_OP_DEL_DIR or CDIR_OP_DEL_FILE).
using cdir_deletion = std::pair<mstat_item*, int>;

// Whether `dels`, the deletions of `rec`'s pairing, may go ahead. Counts
// them (a directory of a local destination with every entry beneath it, of
// a remote one as one entry) into del_planned or, refused, del_refused.
bool cdir_delete_allow(libcdir_ctx* ctx, const rdir_stat* rec, const std::vector<cdir_deletion>& dels);

// The closing text of a run whose deletions were refused, "" otherwise.
std::string cdir_delete_refused_text(libcdir_ctx* ctx);
