// The stat-line readers on arbitrary text: one line, a block of lines into
// an mstat (with the Windows and hard-link rules), a single-directory chunk
// and the records of the recursive listing stream. Fields lie within the
// line, a parsed line written again reads back the same, and no parsed
// entry names anything but one component of its directory (nor a hard
// link above the root), whatever the text said.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "libpal/string/str_escape.h"
#include "librdir/rdir_stream.h"
#include "librdir/stat_line.h"
#include "librdir/stat_parse.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_line(std::string_view line) {
  stat_line_fields f;
  int found = -1;
  const int n = stat_line_parse(line, &f, &found);
  FUZZ_CHECK(found >= 1);
  if (n < 0) return;
  FUZZ_CHECK(n == STAT_LINE_FIELDS && found == STAT_LINE_FIELDS);
  FUZZ_CHECK(inside(f.name, line) && inside(f.link, line) && inside(f.ext, line));

  // Written again from the values it carried, the line reads back the same.
  os_dirent ent;
  ent.name = str_unescape(f.name);
  ent.link = str_unescape(f.link);
  ent.xattr = str_unescape(f.ext);
  ent.type = static_cast<int32_t>(f.type);
  ent.mode = f.mode;
  ent.uid = f.uid;
  ent.gid = f.gid;
  ent.size = static_cast<int64_t>(f.size);
  ent.nlink = static_cast<int64_t>(f.nlink);
  ent.ino = static_cast<int64_t>(f.ino);
  ent.dev = static_cast<int64_t>(f.dev);
  ent.ctime.sec = static_cast<int64_t>(f.ctime);
  ent.mtime.sec = static_cast<int64_t>(f.mtime);
  ent.atime.sec = static_cast<int64_t>(f.atime);
  std::string text;
  const int len = stat_2_str(ent, 0, &text);
  FUZZ_CHECK(len == static_cast<int>(text.size()) && !text.empty() && text.back() == '\n');
  text.pop_back();
  stat_line_fields g;
  FUZZ_CHECK(stat_line_parse(text, &g) == STAT_LINE_FIELDS);
  FUZZ_CHECK(str_unescape(g.name) == ent.name && str_unescape(g.link) == ent.link && str_unescape(g.ext) == ent.xattr);
  FUZZ_CHECK(g.type == f.type && g.mode == f.mode && g.uid == f.uid && g.gid == f.gid && g.size == f.size);
  FUZZ_CHECK(g.nlink == f.nlink && g.ino == f.ino && g.dev == f.dev && g.ino2 == 0);
  FUZZ_CHECK(g.ctime == f.ctime && g.mtime == f.mtime && g.atime == f.atime);
  FUZZ_CHECK(g.attrib == stat_attrib_of_type(f.type));
}

// Un-escaped parts of a composite name, without the final empty part.
std::vector<std::string> parts_of(std::string_view composite) {
  const std::string plain = str_unescape(composite);
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < plain.size()) {
    const size_t nul = plain.find('\0', pos);
    if (nul == std::string::npos) {
      parts.push_back(plain.substr(pos));
      break;
    }
    parts.push_back(plain.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return parts;
}

void check_items(mstat* ms) {
  size_t count = 0;
  const auto& items = mstat_get_item(ms, &count);
  FUZZ_CHECK(count == ms->count && ms->failed == 0);
  for (size_t i = 0; i < count; ++i) {
    const mstat_item& it = items[i];
    FUZZ_CHECK(it.name.view().ends_with("\\0\\0"));
    const std::vector<std::string> parts = parts_of(it.name);
    // "name", "", or "name", kind, stream, "".
    FUZZ_CHECK(parts.size() == 2 || parts.size() == 4);
    FUZZ_CHECK(parts.back().empty());
    FUZZ_CHECK(stat_name_is_unsafe(parts[0]) == 0);
    if (parts.size() == 4) FUZZ_CHECK(!parts[1].empty() && !parts[2].empty() && parts[2].find('/') == std::string::npos);
    if (it.flags & MSTAT_F_HARDLINK) {
      FUZZ_CHECK(it.size == 0);
      const std::vector<std::string> target = parts_of(it.link);
      FUZZ_CHECK(!target.empty() && stat_path_leaves_root(target[0]) == 0);
    }
  }
}

void check_block(std::string_view text, bool windows, stat_hlink_table* links, const std::string& base) {
  str_2_stat_opt opt;
  opt.windows_target = windows ? 1 : 0;
  opt.detect_hardlinks = 1;
  opt.hlinks = links;
  opt.base_dir = base;
  mstat_ptr ms(mstat_new());
  const int ret = str_2_stat(text, &opt, ms.get());
  FUZZ_CHECK(ret == 0 || ret == -1);
  check_items(ms.get());
  for (const stat_stale& stale : opt.stale) FUZZ_CHECK(stale.path.starts_with(base));
}

// Feeds `all` to a stream reader cut at `cuts` (ascending ends of the
// pieces), with hard-link detection, and checks what it hands over; gives
// one summary per record.
std::vector<std::string> read_stream(std::string_view all, const std::vector<size_t>& cuts) {
  stat_hlink_table links;
  str_2_stat_opt opt;
  std::vector<std::string> seen;
  rdir_stream_reader reader(&opt);
  auto check = [&seen](rdir_stream_record&& rec) {
    std::string sum = std::to_string(rec.kind);
    if (rec.kind == RDIR_STREAM_DIR) {
      FUZZ_CHECK(!rec.dir.path.starts_with("/"));
      FUZZ_CHECK(rec.dir.files && rec.dir.dirs);
      check_items(rec.dir.files.get());
      check_items(rec.dir.dirs.get());
      sum += " " + rec.dir.path + " " + std::to_string(rec.dir.err) + " " + std::to_string(rec.dir.files->count) +
             " " + std::to_string(rec.dir.dirs->count) + " " + std::to_string(rec.dir_lines);
    } else if (rec.kind == RDIR_STREAM_SKIPPED) {
      FUZZ_CHECK(rec.skipped >= 0);
      sum += " " + std::to_string(rec.skipped);
    }
    seen.push_back(std::move(sum));
  };
  opt.detect_hardlinks = 1;
  opt.hlinks = &links;
  size_t from = 0;
  for (size_t to : cuts) {
    if (reader.feed(all.substr(from, to - from), check)) break;
    from = to;
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_logs();
  const std::string all(reinterpret_cast<const char*>(data), size);
  std::string_view rest = all;
  while (!rest.empty()) check_line(fuzz_take(rest, '\n'));

  stat_hlink_table links;
  check_block(all, (size & 1) != 0, &links, "base/dir");
  check_block(all, false, &links, "");  // the same identities again: hard links
  FUZZ_CHECK(stat_path_leaves_root(all) == 0 || stat_path_leaves_root(all) == 1);

  // A single-directory chunk.
  rdir_chunk chunk;
  if (rdir_stream_parse_chunk(all, &chunk) == 0) {
    FUZZ_CHECK(inside(chunk.lines, all));
    check_block(chunk.lines, false, nullptr, "d");
  }

  // The recursive stream, read whole and in two pieces: the same records.
  const std::vector<std::string> whole = read_stream(all, {all.size()});
  const std::vector<std::string> split = read_stream(all, {all.size() / 2, all.size()});
  FUZZ_CHECK(whole == split);
  return 0;
}
