// The listing stream: the text a directory listing is delivered in, written
// by the local enumerator (and by the file-service daemon for a remote one)
// and read by the engine. Its one definition: record letters, writers and
// readers.
//
// Single-directory listing: two queues, one for directories and one for
// everything else, each carrying stat lines (stat_line.h, no prefix) and
// ending with "\r<code>" (0, or the error that ended the listing). A read
// delivers a chunk of one queue, marked in its first byte:
//   "F" + file-queue lines [+ "\r<code>"]
//   "D" + directory-queue lines [+ "\r<code>"]
//
// Recursive listing: one stream of records, each ended by "\r", per
// directory in breadth-first order:
//   "O <path>\n" + ("D <stat line>" | "F <stat line>")* + "E <code>"
//   "O <path>\n" + "R <code>"          (the directory could not be opened)
// then "X <count>" (directories skipped because their path was too long),
// and finally an empty record. <path> is relative to the root ("/" for the
// root itself).
//
// Readers check every letter, number and field, and refuse what does not
// fit (logged, with the offending text); nothing a listing holds is trusted.
//
// Stateless functions; any thread. A splitter belongs to one reader.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libpal/os/listdir.h"
#include "librdir/stat_mstat.h"
#include "librdir/stat_parse.h"

// Ends a single-directory listing ("\r<code>") and every record of the
// recursive stream.
inline constexpr char RDIR_STREAM_END = '\r';

// Chunk markers of a single-directory read.
inline constexpr char RDIR_CHUNK_FILES = 'F';
inline constexpr char RDIR_CHUNK_DIRS = 'D';

// Line letters of the recursive stream; each is followed by a blank.
inline constexpr char RDIR_REC_OPEN = 'O';       // directory entered: its path
inline constexpr char RDIR_REC_DIR = 'D';        // a subdirectory's stat line
inline constexpr char RDIR_REC_FILE = 'F';       // any other entry's stat line
inline constexpr char RDIR_REC_END = 'E';        // end of the directory: error code
inline constexpr char RDIR_REC_OPEN_FAIL = 'R';  // directory not opened: error code
inline constexpr char RDIR_REC_SKIPPED = 'X';    // directories skipped for a long path

// --- Writers: each appends to `out`. ---

// One entry: its stat line, with the "D " / "F " prefix when `prefixed`
// (recursive stream).
void rdir_stream_put_entry(const os_dirent& ent, bool prefixed, std::string* out);
// End of a single-directory queue: "\r<code>".
void rdir_stream_put_list_end(int32_t code, std::string* out);
// Recursive stream: "O <rel>\n" ("/" for an empty `rel`).
void rdir_stream_put_open(std::string_view rel, std::string* out);
// Recursive stream: "E <code>\r".
void rdir_stream_put_dir_end(int32_t code, std::string* out);
// Recursive stream: "R <code>\r".
void rdir_stream_put_open_fail(int32_t code, std::string* out);
// Recursive stream: "X <count>\r".
void rdir_stream_put_skipped(int64_t count, std::string* out);
// Recursive stream: the final empty record "\r".
void rdir_stream_put_stream_end(std::string* out);

// --- Readers. ---

// One single-directory chunk, split.
struct rdir_chunk {
  bool dirs = false;        // from the directory queue ("D")
  std::string_view lines;   // its stat lines (may be empty)
  bool ended = false;       // the queue's end record came with it
  int32_t code = 0;         // the end record's code
};

// Splits a chunk (marker included). 0, or -1 for an empty chunk, an unknown
// marker, or an end record whose code is not a number or is followed by
// anything (logged).
int rdir_stream_parse_chunk(std::string_view chunk, rdir_chunk* out);

// One directory of the recursive stream.
struct rdir_stream_dir {
  std::string path;  // O path relative to the root: no leading "/", "" for the root
  int32_t err = 0;   // code of the R or E line, 0 = complete
  mstat_ptr files;   // F lines
  mstat_ptr dirs;    // D lines
};

enum rdir_stream_kind {
  RDIR_STREAM_DIR,      // a directory: `dir` filled
  RDIR_STREAM_SKIPPED,  // an X record: `skipped` filled
  RDIR_STREAM_BAD,      // malformed (logged); nothing filled
};

// Parses one record of the recursive stream (without its "\r"). The stat
// lines are parsed with `opt` (may be null), its base directory set to the
// record's path. An O line must come first and only there, R only second,
// every line is a letter, a blank and a value, numbers are decimal integers
// (a skip count not negative) and stat lines must parse.
rdir_stream_kind rdir_stream_parse_record(std::string_view rec, str_2_stat_opt* opt,
                                          rdir_stream_dir* dir, int64_t* skipped);

// Splits the recursive stream into records across reads: `feed` appends
// one chunk and hands every record it completes to `on_record`. True once
// the stream's end (an empty record) was seen; what follows is ignored.
class rdir_stream_splitter {
 public:
  bool feed(std::string_view chunk, const std::function<void(std::string_view)>& on_record);

 private:
  std::string pending_;
  bool ended_ = false;
};
