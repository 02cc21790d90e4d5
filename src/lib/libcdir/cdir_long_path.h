// Entries whose path would pass the path limit (CDIR_ENTRY_PATH_MAX): they
// are never truncated and never dropped in silence. Each is skipped,
// counted (i_drop_name_too_long_count for the source side,
// o_drop_name_too_long_count for the destination) and named in a
// "warning:" line on standard error when the front end runs the engine, so
// that the run ends with the "completed with warnings" status.
//
// Called from the walk and the command thread; the counters are atomic and
// each warning is one write.
#pragma once
#include <string>
#include <string_view>

struct libcdir_ctx;
struct rdir_stat;

// Counts and names one skipped entry `name` (a name key, un-escaped) of
// `dir`; `source` chooses the counter.
void cdir_warn_path_too_long(libcdir_ctx* ctx, bool source, std::string_view dir, std::string_view name);

// Takes out of a source listing every entry whose source path, or, when
// the run has a destination, whose destination path, reaches the limit,
// before the walk or a command uses the listing.
void cdir_drop_long_entries(libcdir_ctx* ctx, rdir_stat* rec);
