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
// root itself), tab-escaped (libpal/string/str_escape.h) like a stat line's
// name.
//
// Readers check every letter, number and field, and refuse what does not
// fit (logged, with the offending text); nothing a listing holds is trusted.
//
// Writers and the chunk reader keep no state; any thread.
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

// One record of the recursive stream, as the reader hands it over.
struct rdir_stream_record {
  rdir_stream_kind kind = RDIR_STREAM_BAD;
  rdir_stream_dir dir;     // RDIR_STREAM_DIR
  uint64_t dir_lines = 0;  // RDIR_STREAM_DIR: its D lines, those the stat
                           // parser dropped included
  int64_t skipped = 0;     // RDIR_STREAM_SKIPPED
};

// Longest line of the recursive stream the reader takes, terminator left
// out. A genuine line stays far below: a stat line's name (OS_NAME_MAX
// bytes) and link (OS_PATH_MAX) at most double when escaped, and its
// extended data names at most 64 KiB of attributes (the kernel's list
// limit), escaped likewise, with a kind and a size each: under 160 KiB in
// all. The bound keeps a peer from making the reader buffer without end.
inline constexpr size_t RDIR_STREAM_LINE_MAX = size_t{1} << 20;

// Reads the recursive stream as its chunks arrive, wherever they cut it.
// Every complete line is checked and parsed at once, so that only the
// unfinished last line of a chunk is kept; the directory being read grows
// line by line and is handed over at its record's "\r". Stat lines are
// parsed with `opt` (may be null), its base directory set to the record's
// path at its O line.
//
// Rules: an O line first and only there, R only second, every line a
// letter, a blank and a value, numbers decimal integers, stat lines that
// parse; a record of a single line is an X with a count not negative; an
// empty record ends the stream and what follows it is ignored. A record
// that breaks a rule, or holds a line longer than RDIR_STREAM_LINE_MAX, is
// handed over as RDIR_STREAM_BAD as soon as it does (logged with the
// offending text) and the rest of it is skipped.
//
// One reader per stream, used by one thread at a time.
class rdir_stream_reader {
 public:
  using handler = std::function<void(rdir_stream_record&&)>;

  explicit rdir_stream_reader(str_2_stat_opt* opt) : opt_(opt) {}

  // Reads one chunk, handing every record it finishes to `on_record`.
  // True once the stream's end has been read.
  bool feed(std::string_view chunk, const handler& on_record);

 private:
  enum class state { record_start, in_record, skip_record, ended };

  void take_line(std::string_view line, char term, const handler& on_record);
  void take_single(std::string_view line, const handler& on_record);
  // A record that broke a rule: handed over as bad; its rest is skipped
  // unless `term` (the terminator of the line that broke it) ended it.
  void drop_record(char term, const handler& on_record);
  // drop_record, logging the offending text first.
  void refuse(std::string_view what, char term, const handler& on_record);
  // drop_record for a line over RDIR_STREAM_LINE_MAX, logging its head.
  void refuse_long(std::string_view head, char term, const handler& on_record);
  // Keeps the unfinished last line of a chunk, or refuses it when too long.
  void keep_unfinished(std::string_view part, const handler& on_record);

  str_2_stat_opt* opt_;
  state state_ = state::record_start;
  std::string pending_;      // the unfinished last line of the chunks so far
  rdir_stream_dir dir_;      // the directory being read
  size_t line_no_ = 0;       // lines of dir_'s record read so far
  uint64_t dir_lines_ = 0;   // D lines among them
};
