// Reading the listing stream: single-directory chunks, and the recursive
// stream line by line as it arrives.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/string/str_escape.h"
#include "librdir/rdir_stream.h"

namespace {

// Text shown of an over-long line.
constexpr size_t kShownPrefix = 64;

// A whole decimal number, nothing else.
template <class T>
bool parse_number(std::string_view text, T* value) {
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
  // from_chars stops at the first character that does not fit, so "12x" would pass as 12 without
  // the pointer test. A number too large for T fails through ec.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// "<letter> <value>": the value, or false.
bool value_of(std::string_view line, std::string_view* value) {
  // "D " alone passes with an empty value; it is left to the parser of that value to accept or
  // refuse it.
  if (line.size() < 2 || line[1] != ' ') return false;
  *value = line.substr(2);
  return true;
}

// The map key of an O path: the path unescaped, without its leading "/" (a
// backslash is part of a name, never a separator).
std::string path_key(std::string_view path) {
  std::string key = str_unescape(path);
  const size_t first = key.find_first_not_of('/');
  key.erase(0, first == std::string::npos ? key.size() : first);
  return key;
}

// X is not among these letters, so an X line inside a directory's record is refused; only
// take_single accepts one.
bool is_known_letter(char c) {
  return c == RDIR_REC_OPEN || c == RDIR_REC_OPEN_FAIL || c == RDIR_REC_END || c == RDIR_REC_DIR ||
         c == RDIR_REC_FILE;
}

void log_bad(std::string_view what) {
  LOG2(LOG2_ERR, "rdir", "invalid data [%.*s]", static_cast<int>(what.size()), what.data());
}

// The first `c` in [from, to), or `to`.
const char* find_in(const char* from, const char* to, char c) {
  const void* at = memchr(from, c, static_cast<size_t>(to - from));
  return at != nullptr ? static_cast<const char*>(at) : to;
}

}  // namespace

int rdir_stream_parse_chunk(std::string_view chunk, rdir_chunk* out) {
  if (chunk.empty() || (chunk[0] != RDIR_CHUNK_FILES && chunk[0] != RDIR_CHUNK_DIRS)) {
    log_bad(chunk.substr(0, 16));
    return -1;
  }
  *out = rdir_chunk{};
  out->dirs = chunk[0] == RDIR_CHUNK_DIRS;
  std::string_view body = chunk.substr(1);
  // The first "\r" starts the end record: "F", some lines and "\r0" give those lines with code 0.
  // A second "\r" would become part of the number and fail it.
  const size_t end = body.find(RDIR_STREAM_END);
  if (end != std::string_view::npos) {
    if (!parse_number(body.substr(end + 1), &out->code)) {
      log_bad(body.substr(end));
      return -1;
    }
    out->ended = true;
    body = body.substr(0, end);
  }
  out->lines = body;
  return 0;
}

bool rdir_stream_reader::feed(std::string_view chunk, const handler& on_record) {
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  // Records end far less often than lines: the next "\r" is looked for
  // once, and each line only up to it.
  const char* cr = find_in(p, end, RDIR_STREAM_END);
  while (p < end && state_ != state::ended) {
    // A new search is due only once p has passed the last "\r" found. When none is left, cr equals
    // end and the rest of the chunk is not scanned for it again.
    if (cr < p) cr = find_in(p, end, RDIR_STREAM_END);
    if (state_ == state::skip_record) {
      // The refused record goes on in the next chunk. The state is kept, so skipping resumes
      // there, and none of the skipped text is stored.
      if (cr == end) break;
      p = cr + 1;
      state_ = state::record_start;
      continue;
    }
    // This yields the nearer of "\n" and "\r", since the search stops at cr and returns it when no
    // "\n" comes first. Only when neither is left is the result the end of the chunk.
    const char* t = find_in(p, cr, '\n');
    if (t == end) {
      keep_unfinished(std::string_view(p, static_cast<size_t>(end - p)), on_record);
      break;
    }
    const std::string_view piece(p, static_cast<size_t>(t - p));
    p = t + 1;
    // A line that lies whole in the chunk is parsed in place. One cut by a chunk border, such as
    // "O /a" then "b\n", is first joined in pending_ to "O /ab". The length is tested before the
    // append, so pending_ never outgrows the limit.
    if (pending_.empty()) {
      take_line(piece, *t, on_record);
    } else if (pending_.size() + piece.size() > RDIR_STREAM_LINE_MAX) {
      refuse_long(pending_, *t, on_record);
      pending_.clear();
    } else {
      pending_.append(piece);
      take_line(pending_, *t, on_record);
      pending_.clear();
    }
  }
  // No later call leaves the ended state, so further chunks are ignored and feed keeps returning
  // true. The buffers are of no more use.
  if (state_ == state::ended) {
    pending_.clear();
    pending_.shrink_to_fit();
    dir_ = rdir_stream_dir{};
  }
  return state_ == state::ended;
}

void rdir_stream_reader::keep_unfinished(std::string_view part, const handler& on_record) {
  if (pending_.size() + part.size() > RDIR_STREAM_LINE_MAX) {
    // The line's real terminator has not arrived yet. Passing "\n" makes drop_record skip up to
    // the next "\r", which also covers the rest of this line.
    refuse_long(pending_.empty() ? part : pending_, '\n', on_record);
    pending_.clear();
    return;
  }
  pending_.append(part);
}

void rdir_stream_reader::refuse_long(std::string_view head, char term, const handler& on_record) {
  LOG2(LOG2_ERR, "rdir", "invalid data: a line longer than %zu bytes [%.*s...]", RDIR_STREAM_LINE_MAX,
       static_cast<int>(std::min(head.size(), kShownPrefix)), head.data());
  drop_record(term, on_record);
}

void rdir_stream_reader::refuse(std::string_view what, char term, const handler& on_record) {
  log_bad(what);
  drop_record(term, on_record);
}

void rdir_stream_reader::drop_record(char term, const handler& on_record) {
  dir_ = rdir_stream_dir{};
  // When the bad line was itself ended by "\r", its record is already over; skipping from here
  // would swallow the next, possibly good, record.
  state_ = term == RDIR_STREAM_END ? state::record_start : state::skip_record;
  on_record(rdir_stream_record{});
}

// A record of a single line: only an X line may stand alone.
void rdir_stream_reader::take_single(std::string_view line, const handler& on_record) {
  rdir_stream_record rec;
  std::string_view value;
  if (line[0] == RDIR_REC_SKIPPED && value_of(line, &value) && parse_number(value, &rec.skipped) &&
      rec.skipped >= 0) {
    rec.kind = RDIR_STREAM_SKIPPED;
    on_record(std::move(rec));
    return;
  }
  refuse(line, RDIR_STREAM_END, on_record);
}

void rdir_stream_reader::take_line(std::string_view line, char term, const handler& on_record) {
  // feed measures only the lines it joins from several chunks; a long line that arrived in one
  // piece is caught here.
  if (line.size() > RDIR_STREAM_LINE_MAX) {
    refuse_long(line, term, on_record);
    return;
  }
  const bool record_end = term == RDIR_STREAM_END;
  if (state_ == state::record_start) {
    // A "\r" before any "\n" means a record of at most one line: "\r" alone ends the stream, while
    // "X 3\r" reports 3 skipped directories.
    if (record_end) {
      if (line.empty()) {
        state_ = state::ended;
      } else {
        take_single(line, on_record);
      }
      return;
    }
    // The lists are made anew for each record, as the previous ones were handed over with it or
    // dropped.
    state_ = state::in_record;
    line_no_ = 0;
    dir_lines_ = 0;
    dir_.files.reset(mstat_new());
    dir_.dirs.reset(mstat_new());
  }
  // Nothing after the last "\n" of a record: no line.
  if (!(record_end && line.empty())) {
    // O only first, R only second; data out of place is refused like any
    // other invalid record.
    const char letter = line.empty() ? '\0' : line[0];
    const bool placed =
        (letter == RDIR_REC_OPEN) == (line_no_ == 0) && (letter != RDIR_REC_OPEN_FAIL || line_no_ == 1);
    std::string_view value;
    if (!value_of(line, &value) || !placed || !is_known_letter(letter)) {
      refuse(line, term, on_record);
      return;
    }
    ++line_no_;
    switch (letter) {
      case RDIR_REC_OPEN:
        dir_.path = path_key(value);
        if (opt_ != nullptr) opt_->base_dir = dir_.path;
        break;
      case RDIR_REC_OPEN_FAIL:
      case RDIR_REC_END:
        if (!parse_number(value, &dir_.err)) {
          refuse(line, term, on_record);
          return;
        }
        break;
      default: {
        mstat* list = dir_.files.get();
        if (letter == RDIR_REC_DIR) {
          ++dir_lines_;
          list = dir_.dirs.get();
        }
        // Only a negative result spoils the record; with any other the reader goes on to the next
        // line.
        if (str_2_stat(value, opt_, list) < 0) {
          LOG2(LOG2_ERR, "rdir", "vrdir_str_2_stat failed\n");
          drop_record(term, on_record);
          return;
        }
        break;
      }
    }
  }
  if (!record_end) return;
  rdir_stream_record rec;
  rec.kind = RDIR_STREAM_DIR;
  rec.dir = std::move(dir_);
  rec.dir_lines = dir_lines_;
  // Moving from dir_ leaves its path unspecified and err unchanged. The fresh value keeps this
  // directory's error code from showing up in the next record.
  dir_ = rdir_stream_dir{};
  state_ = state::record_start;
  on_record(std::move(rec));
}
