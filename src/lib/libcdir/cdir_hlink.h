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

struct mstat;
struct mstat_item;

// The path by which hard-link items of either side name the entry `name`
// (escaped composite form) of the directory `rel` below the root.
std::string cdir_hlink_path(const std::string& rel, const std::string& name);

// The first path (as hard-link items name it) of the file of `item`, an
// entry of the directory `rel`: a hard-link item's link, else its own path.
std::string cdir_hlink_first(const std::string& rel, const mstat_item& item);

// The item of the directory `rel` (list `list`) that the hard-link path
// `path` names, or null when it names an entry of another directory.
const mstat_item* cdir_hlink_find(mstat* list, const std::string& rel, const std::string& path);

// Whether the namesakes `src` and `dst` of the directory `rel` are names of
// one group of the same names on both sides whose first paths differ (each
// side's first path is the name its listing gave first, and listing orders
// differ between file systems): the destination's first path is linked to
// the source's on the source side and the other way round. A group's first
// directory is the same on both sides (the walks visit directories alike),
// so both first paths are entries of `rel` then.
bool cdir_hlink_same_group(const std::string& rel, mstat* src_files, mstat* dst_files, const mstat_item& src,
                           const mstat_item& dst);

// The hard-link step of one directory: for every entry of `map`, removes
// what is at the link path (an absent path is fine) and links it to the
// first path below the destination root; a remote destination gets all
// links of the directory as one batch. Nothing happens in a dry run.
// Always 0: failures are per entry, logged, counted and recorded.
int w_hardlink_list_deal(libcdir_ctx* ctx, const rdir_stat* rec, const cdir_hlink_map& map);
