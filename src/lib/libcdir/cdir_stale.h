// Temporaries left in the destination by a run that was killed while it
// wrote a file (libpal/os/tmp_file.h). The parsed listings leave them out
// and hand over their paths; a run that writes into the destination removes
// them as it lists each directory, before anything is written there; a
// partial temporary written within the last day is kept instead, for the
// copy of its file to resume from (cdir_partial.h).
//
// Threads: the thread that parsed the listing (walk or recursive
// collector), with the options record it parsed into.
#pragma once

struct libcdir_ctx;
struct str_2_stat_opt;

// Takes the paths gathered in opt->stale (relative to the side's root) and
// clears them. Removes each when the listing is the destination's and the
// run copies or syncs without dry run (a remote destination's through a
// connection of its own, see cdir_side::stale_cli); otherwise only logs
// them. Partials that may be resumed go to ctx->partials. Removals are
// logged, never counted.
void cdir_remove_stale(libcdir_ctx* ctx, bool is_source, str_2_stat_opt* opt);
