// Recursive enumeration mode (enumeration bit 0x200): the collector of one
// side reads that side's whole-tree stream and files each directory's
// listing in a map keyed by the directory's path relative to the side root;
// the walk takes the listings out of the map as it reaches the directories.
//
// Stream records (each ended by "\r"; the stream ends with an empty one):
//   "O <path>\n" + "D <stat line>\n" / "F <stat line>\n" lines + "E <code>"
//   "O <path>\n" + "R <code>"        (the directory could not be opened)
//   "X <count>"                      (directories skipped for a long path)
//
// Threads: the collector thread alone feeds the map; the work thread alone
// takes from it; the map has its own lock. The parsing helpers are pure.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libcdir/cdir_cmd.h"
#include "librdir/stat_parse.h"

// One directory's listing as the stream delivered it.
struct rdir2_dir {
  int32_t err = 0;   // error code of the listing (R or E line), 0 = complete
  mstat_ptr files;   // F lines
  mstat_ptr dirs;    // D lines
};

// What one stream record turned out to be.
enum rdir2_rec_kind {
  RDIR2_REC_DIR,      // a directory: path and listing filled
  RDIR2_REC_SKIPPED,  // an X record: skipped-directory count filled
  RDIR2_REC_BAD,      // malformed (logged); nothing filled
};

// Parses one record (without its "\r") with the side's parse options.
// `path` gets the O line's path normalised to the map key (no leading "/",
// "" for the root). A stat line that does not parse gives RDIR2_REC_BAD
// ("vrdir_str_2_stat failed\n").
rdir2_rec_kind cdir_rdir2_parse_record(std::string_view rec, str_2_stat_opt* opt,
                                       std::string* path, rdir2_dir* out, int64_t* skipped);

// Splits the stream into records across reads: `feed` appends one chunk
// and hands every record completed by it to `on_record`. True once the
// stream's end (an empty record) was seen; what follows it is ignored.
class rdir2_splitter {
 public:
  bool feed(std::string_view chunk, const std::function<void(std::string_view)>& on_record);

 private:
  std::string pending_;
  bool ended_ = false;
};

// Counts a source directory the walk skipped because its path would be too
// long. The recursive enumerator of the source skips and counts the same
// directories (its X record), so with a collector the counter shows the
// larger of the two counts instead of their sum. Work thread.
void cdir_rdir2_count_long(libcdir_ctx* ctx);

// Takes the listing of `dir` (a path on the side) out of the side's map,
// waiting for it up to the run's maximum read wait. Builds the record like
// rdir_stat_alloc_imp. Null with *skip set when the source directory could
// not be read ("vrdir_open_dir [%s] err: %s", counted); null with *skip
// clear when the run is stopping or the listing never came
// ("dir=[%s] [%s] get failed timeout=%ds").
rdir_stat_ptr rdir2_get_dir_stat(libcdir_ctx* ctx, bool is_source, const char* dir,
                                 const rdir_stat* child, bool* skip);
