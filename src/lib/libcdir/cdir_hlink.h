// Hard links of one directory: the map of hard-link items that the file
// selection collects (item name -> the first path of the file, relative to
// the source root), and the step that recreates them in the destination
// after the directory's files were transferred.
//
// Threads: the command-queue thread (the map belongs to one CMD_FILES).
#pragma once
#include <map>
#include <string>

struct libcdir_ctx;
struct rdir_stat;

// Escaped composite item name -> escaped composite link text, as the stat
// parser gives them.
using cdir_hlink_map = std::map<std::string, std::string>;

// The hard-link step of one directory: for every entry of `map`, removes
// what is at the link path (an absent path is fine) and links it to the
// first path below the destination root; a remote destination gets all
// links of the directory as one batch. Nothing happens in a dry run.
// Always 0: failures are per entry, logged, counted and recorded.
int w_hardlink_list_deal(libcdir_ctx* ctx, const rdir_stat* rec, const cdir_hlink_map& map);
