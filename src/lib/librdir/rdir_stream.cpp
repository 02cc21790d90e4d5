// Writing and reading the listing stream.
#include "librdir/rdir_stream.h"

#include <charconv>

#include "liblog/log2.h"
#include "librdir/stat_line.h"

namespace {

template <class T>
void put_number(T value, std::string* out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// "<letter> <number>\r"
template <class T>
void put_letter_number(char letter, T value, std::string* out) {
  out->push_back(letter);
  out->push_back(' ');
  put_number(value, out);
  out->push_back(RDIR_STREAM_END);
}

// A whole decimal number, nothing else.
template <class T>
bool parse_number(std::string_view text, T* value) {
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// "<letter> <value>": the value, or false.
bool value_of(std::string_view line, std::string_view* value) {
  if (line.size() < 2 || line[1] != ' ') return false;
  *value = line.substr(2);
  return true;
}

// The map key of an O path: "/" turned from "\", no leading "/".
std::string path_key(std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  const size_t first = key.find_first_not_of('/');
  key.erase(0, first == std::string::npos ? key.size() : first);
  return key;
}

bool is_known_letter(char c) {
  return c == RDIR_REC_OPEN || c == RDIR_REC_OPEN_FAIL || c == RDIR_REC_END || c == RDIR_REC_DIR ||
         c == RDIR_REC_FILE;
}

rdir_stream_kind bad(std::string_view what) {
  LOG2(LOG2_ERR, "rdir", "invalid data [%.*s]", static_cast<int>(what.size()), what.data());
  return RDIR_STREAM_BAD;
}

}  // namespace

void rdir_stream_put_entry(const os_dirent& ent, bool prefixed, std::string* out) {
  stat_2_str_append(ent, prefixed ? 1 : 0, out);
}

void rdir_stream_put_list_end(int32_t code, std::string* out) {
  out->push_back(RDIR_STREAM_END);
  put_number(code, out);
}

void rdir_stream_put_open(std::string_view rel, std::string* out) {
  out->push_back(RDIR_REC_OPEN);
  out->push_back(' ');
  out->append(rel.empty() ? std::string_view("/") : rel);
  out->push_back('\n');
}

void rdir_stream_put_dir_end(int32_t code, std::string* out) { put_letter_number(RDIR_REC_END, code, out); }

void rdir_stream_put_open_fail(int32_t code, std::string* out) {
  put_letter_number(RDIR_REC_OPEN_FAIL, code, out);
}

void rdir_stream_put_skipped(int64_t count, std::string* out) {
  put_letter_number(RDIR_REC_SKIPPED, count, out);
}

void rdir_stream_put_stream_end(std::string* out) { out->push_back(RDIR_STREAM_END); }

int rdir_stream_parse_chunk(std::string_view chunk, rdir_chunk* out) {
  if (chunk.empty() || (chunk[0] != RDIR_CHUNK_FILES && chunk[0] != RDIR_CHUNK_DIRS)) {
    bad(chunk.substr(0, 16));
    return -1;
  }
  *out = rdir_chunk{};
  out->dirs = chunk[0] == RDIR_CHUNK_DIRS;
  std::string_view body = chunk.substr(1);
  const size_t end = body.find(RDIR_STREAM_END);
  if (end != std::string_view::npos) {
    if (!parse_number(body.substr(end + 1), &out->code)) {
      bad(body.substr(end));
      return -1;
    }
    out->ended = true;
    body = body.substr(0, end);
  }
  out->lines = body;
  return 0;
}

rdir_stream_kind rdir_stream_parse_record(std::string_view rec, str_2_stat_opt* opt,
                                          rdir_stream_dir* out, int64_t* skipped) {
  if (rec.find('\n') == std::string_view::npos) {
    std::string_view value;
    if (!rec.empty() && rec[0] == RDIR_REC_SKIPPED && value_of(rec, &value) && parse_number(value, skipped) &&
        *skipped >= 0) {
      return RDIR_STREAM_SKIPPED;
    }
    return bad(rec);
  }
  rdir_stream_dir dir;
  dir.files.reset(mstat_new());
  dir.dirs.reset(mstat_new());
  size_t pos = 0;
  for (size_t i = 0; pos <= rec.size(); ++i) {
    size_t nl = rec.find('\n', pos);
    if (nl == std::string_view::npos) nl = rec.size();
    const std::string_view line = rec.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() && pos > rec.size()) break;  // nothing after the last "\n"
    // O only first, R only second; data out of place is refused like any
    // other invalid record.
    const char letter = line.empty() ? '\0' : line[0];
    const bool placed = (letter == RDIR_REC_OPEN) == (i == 0) && (letter != RDIR_REC_OPEN_FAIL || i == 1);
    std::string_view value;
    if (!value_of(line, &value) || !placed || !is_known_letter(letter)) return bad(line);
    switch (letter) {
      case RDIR_REC_OPEN:
        dir.path = path_key(value);
        break;
      case RDIR_REC_OPEN_FAIL:
      case RDIR_REC_END:
        if (!parse_number(value, &dir.err)) return bad(line);
        break;
      default: {
        if (opt != nullptr) opt->base_dir = dir.path;
        mstat* list = letter == RDIR_REC_DIR ? dir.dirs.get() : dir.files.get();
        if (str_2_stat(value, opt, list) < 0) {
          LOG2(LOG2_ERR, "rdir", "vrdir_str_2_stat failed\n");
          return RDIR_STREAM_BAD;
        }
        break;
      }
    }
  }
  *out = std::move(dir);
  return RDIR_STREAM_DIR;
}

bool rdir_stream_splitter::feed(std::string_view chunk,
                                const std::function<void(std::string_view)>& on_record) {
  if (ended_) return true;
  // Only the new bytes are searched: a record of a huge directory spans
  // many reads.
  size_t scan = pending_.size();
  pending_.append(chunk);
  size_t start = 0;
  for (;;) {
    const size_t end = pending_.find(RDIR_STREAM_END, scan);
    if (end == std::string::npos) break;
    const std::string_view rec(pending_.data() + start, end - start);
    start = scan = end + 1;
    if (rec.empty()) {
      ended_ = true;
      break;
    }
    on_record(rec);
  }
  if (ended_) {
    pending_.clear();
    pending_.shrink_to_fit();
  } else {
    pending_.erase(0, start);
  }
  return ended_;
}
