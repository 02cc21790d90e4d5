// The listing stream: what the writers produce reads back through the
// readers, whatever pieces the stream arrives in, and a record corrupted
// in one place is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "librdir/rdir_stream.h"
#include "librdir/stat_line.h"

namespace {

os_dirent entry(const char* name, int32_t type, int64_t size) {
  os_dirent ent;
  ent.name = name;
  ent.type = type;
  ent.mode = type == OS_TYPE_DIR ? 040755 : 0100644;
  ent.size = size;
  ent.uid = 77;
  return ent;
}

// The record of one directory as the enumerator writes it, without its
// final "\r": "O /a/b", a subdirectory, two files, "E 0".
std::string dir_record() {
  std::string s;
  rdir_stream_put_open("/a/b", &s);
  rdir_stream_put_entry(entry("sub", OS_TYPE_DIR, 0), true, &s);
  rdir_stream_put_entry(entry("f1", OS_TYPE_FILE, 10), true, &s);
  rdir_stream_put_entry(entry("f2", OS_TYPE_FILE, 20), true, &s);
  rdir_stream_put_dir_end(0, &s);
  EXPECT_EQ(s.back(), RDIR_STREAM_END);
  s.pop_back();
  return s;
}

// What a reader handed over for one record, in comparable form.
std::string summary(const rdir_stream_record& rec) {
  switch (rec.kind) {
    case RDIR_STREAM_SKIPPED:
      return "X " + std::to_string(rec.skipped);
    case RDIR_STREAM_BAD:
      return "bad";
    case RDIR_STREAM_DIR:
      break;
  }
  std::string s = "dir [" + rec.dir.path + "] err=" + std::to_string(rec.dir.err) +
                  " dir_lines=" + std::to_string(rec.dir_lines);
  for (const auto* list : {rec.dir.dirs.get(), rec.dir.files.get()}) {
    s += list == rec.dir.dirs.get() ? " D:" : " F:";
    for (size_t i = 0; i < list->count; ++i) {
      s += " " + list->items[i].name.str() + "/" + std::to_string(list->items[i].size);
    }
  }
  return s;
}

// Feeds `stream` to one reader in pieces ending at `cuts` (ascending; the
// last one is stream.size()). The summaries of the records handed over;
// *ended tells whether the reader saw the stream's end.
std::vector<std::string> read_pieces(std::string_view stream, const std::vector<size_t>& cuts,
                                     bool* ended = nullptr) {
  std::vector<std::string> out;
  rdir_stream_reader reader(nullptr);
  bool end = false;
  size_t from = 0;
  for (size_t to : cuts) {
    end = reader.feed(stream.substr(from, to - from),
                      [&out](rdir_stream_record&& rec) { out.push_back(summary(rec)); });
    from = to;
  }
  if (ended != nullptr) *ended = end;
  return out;
}

std::vector<std::string> read_whole(std::string_view stream, bool* ended = nullptr) {
  return read_pieces(stream, {stream.size()}, ended);
}

// Reads one record (given without its "\r") and hands it over.
rdir_stream_record read_one(std::string_view rec, str_2_stat_opt* opt = nullptr) {
  std::vector<rdir_stream_record> got;
  rdir_stream_reader reader(opt);
  reader.feed(std::string(rec) + RDIR_STREAM_END, [&got](rdir_stream_record&& r) { got.push_back(std::move(r)); });
  EXPECT_EQ(got.size(), 1u) << rec;
  return got.empty() ? rdir_stream_record{} : std::move(got[0]);
}

// A stream of several records as the enumerator writes it: the root with a
// subdirectory and two files, an unopenable directory, an empty one, the
// skip count, the end and something after the end.
std::string small_stream() {
  std::string s = dir_record();
  s += RDIR_STREAM_END;
  rdir_stream_put_open("/locked", &s);
  rdir_stream_put_open_fail(-100, &s);
  rdir_stream_put_open("/a/b/sub", &s);
  rdir_stream_put_dir_end(-5, &s);
  rdir_stream_put_skipped(3, &s);
  rdir_stream_put_stream_end(&s);
  rdir_stream_put_open("/late", &s);
  rdir_stream_put_dir_end(0, &s);
  return s;
}

TEST(RdirStreamWriter, BytesOfEachRecord) {
  std::string s;
  rdir_stream_put_open("", &s);
  rdir_stream_put_open("/x y", &s);
  rdir_stream_put_open_fail(-100, &s);
  rdir_stream_put_dir_end(0, &s);
  rdir_stream_put_skipped(12345678901LL, &s);
  rdir_stream_put_stream_end(&s);
  EXPECT_EQ(s, "O /\nO /x y\nR -100\rE 0\rX 12345678901\r\r");
  std::string end;
  rdir_stream_put_list_end(-5, &end);
  EXPECT_EQ(end, "\r-5");
  std::string line;
  rdir_stream_put_entry(entry("d", OS_TYPE_DIR, 0), true, &line);
  EXPECT_EQ(line.substr(0, 4), "D d\t");
  line.clear();
  rdir_stream_put_entry(entry("f", OS_TYPE_FILE, 3), false, &line);
  std::string plain;
  stat_2_str(entry("f", OS_TYPE_FILE, 3), 0, &plain);
  EXPECT_EQ(line, plain);
}

TEST(RdirStreamRecord, DirectoryWithEntries) {
  const rdir_stream_record rec = read_one(dir_record());
  ASSERT_EQ(rec.kind, RDIR_STREAM_DIR);
  EXPECT_EQ(rec.dir.path, "a/b");
  EXPECT_EQ(rec.dir.err, 0);
  EXPECT_EQ(rec.dir_lines, 1u);
  ASSERT_EQ(rec.dir.dirs->count, 1u);
  EXPECT_EQ(rec.dir.dirs->items[0].name, "sub\\0\\0");
  ASSERT_EQ(rec.dir.files->count, 2u);
  EXPECT_EQ(rec.dir.files->items[1].size, 20u);
  EXPECT_EQ(rec.dir.files->items[1].uid, 77u);
}

TEST(RdirStreamRecord, RootUnopenableDirectoryAndSkipCount) {
  rdir_stream_record rec = read_one("O /\nE 0");
  ASSERT_EQ(rec.kind, RDIR_STREAM_DIR);
  EXPECT_EQ(rec.dir.path, "");
  rec = read_one("O /locked\nR -100");
  ASSERT_EQ(rec.kind, RDIR_STREAM_DIR);
  EXPECT_EQ(rec.dir.path, "locked");
  EXPECT_EQ(rec.dir.err, -100);
  EXPECT_EQ(rec.dir.files->count + rec.dir.dirs->count, 0u);
  rec = read_one("X 7");
  ASSERT_EQ(rec.kind, RDIR_STREAM_SKIPPED);
  EXPECT_EQ(rec.skipped, 7);
  // Nothing after the last line feed of a record is no line.
  rec = read_one("O /x\n");
  ASSERT_EQ(rec.kind, RDIR_STREAM_DIR);
  EXPECT_EQ(rec.dir.path, "x");
}

// Subdirectories the stat parser drops are still named by the record: the
// sender lists them all.
TEST(RdirStreamRecord, DroppedSubdirectoriesAreCounted) {
  std::string rec;
  rdir_stream_put_open("/p", &rec);
  rdir_stream_put_entry(entry("ok", OS_TYPE_DIR, 0), true, &rec);
  rdir_stream_put_entry(entry("..", OS_TYPE_DIR, 0), true, &rec);
  rdir_stream_put_entry(entry("f", OS_TYPE_FILE, 1), true, &rec);
  rec += "E 0";
  str_2_stat_opt opt;
  const rdir_stream_record got = read_one(rec, &opt);
  ASSERT_EQ(got.kind, RDIR_STREAM_DIR);
  EXPECT_EQ(got.dir_lines, 2u);
  EXPECT_EQ(got.dir.dirs->count, 1u);
  EXPECT_EQ(opt.bad_names, 1u);
  EXPECT_EQ(opt.base_dir, "p");
}

// Each case corrupts one thing of a good record.
TEST(RdirStreamRecord, CorruptedRecordsAreRefused) {
  const std::string good = dir_record();
  const size_t f1 = good.find("\nF f1") + 1;  // start of the first file line
  const std::string f1_line = good.substr(f1, good.find('\n', f1) - f1);
  auto replaced = [&good](size_t pos, size_t len, const std::string& with) {
    std::string s = good;
    s.replace(pos, len, with);
    return s;
  };
  struct Case {
    const char* what;
    std::string rec;
  } cases[] = {
      {"unknown letter of a line", replaced(f1, 1, "Q")},
      {"lower-case letter", replaced(f1, 1, "f")},
      {"letter without its blank", replaced(f1 + 1, 1, "F")},
      {"O not first", replaced(0, 1, "D")},
      {"second O", good + "\nO /y"},
      {"R after entries", good + "\nR 3"},
      {"stat line missing its last field", replaced(f1, f1_line.size(), f1_line.substr(0, f1_line.rfind('\t')))},
      {"stat line cut short", replaced(f1, f1_line.size(), f1_line.substr(0, 9))},
      {"stat line with a number that is not one", replaced(f1, f1_line.size(), "F f1\t\t2\tzz" + f1_line.substr(f1_line.find('\t', 9)))},
      {"end code not a number", replaced(good.size() - 1, 1, "x")},
      {"end code missing", replaced(good.size() - 2, 2, " ")},
      {"end code followed by text", good + "7 "},
      {"empty record line", replaced(f1, 0, "\n")},
      {"skip count not a number", "X seven"},
      {"skip count missing", "X "},
      {"negative skip count", "X -1"},
      {"lone letter", "E"},
      {"unknown single record", "Q 1"},
      {"lone O line", "O /x"},
      {"X inside a directory record", good + "\nX 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_capture logs;
    EXPECT_EQ(read_one(c.rec).kind, RDIR_STREAM_BAD) << c.rec;
    EXPECT_FALSE(logs.all().empty());
    // The same in pieces of three bytes, and the next record still reads.
    std::string two = c.rec + RDIR_STREAM_END + "O /next\nE 0\r";
    std::vector<size_t> cuts;
    for (size_t at = 3; at < two.size(); at += 3) cuts.push_back(at);
    cuts.push_back(two.size());
    EXPECT_EQ(read_pieces(two, cuts),
              (std::vector<std::string>{"bad", "dir [next] err=0 dir_lines=0 D: F:"}));
  }
}

TEST(RdirStreamReader, EverySplitReadsLikeTheWhole) {
  const std::string stream = small_stream();
  bool ended = false;
  const std::vector<std::string> whole = read_whole(stream, &ended);
  EXPECT_TRUE(ended);
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[0], "dir [a/b] err=0 dir_lines=1 D: sub\\0\\0/0 F: f1\\0\\0/10 f2\\0\\0/20");
  EXPECT_EQ(whole[1], "dir [locked] err=-100 dir_lines=0 D: F:");
  EXPECT_EQ(whole[2], "dir [a/b/sub] err=-5 dir_lines=0 D: F:");
  EXPECT_EQ(whole[3], "X 3");
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(read_pieces(stream, {cut, stream.size()}, &ended), whole);
    EXPECT_TRUE(ended);
  }
  std::vector<size_t> bytes;
  for (size_t at = 1; at <= stream.size(); ++at) bytes.push_back(at);
  EXPECT_EQ(read_pieces(stream, bytes, &ended), whole);
  EXPECT_TRUE(ended);
}

// The end may come in the middle of a chunk; nothing after it counts, in
// that chunk or later ones.
TEST(RdirStreamReader, StreamEndMidChunk) {
  rdir_stream_reader reader(nullptr);
  std::vector<std::string> got;
  auto take = [&got](rdir_stream_record&& rec) { got.push_back(summary(rec)); };
  EXPECT_FALSE(reader.feed("O /\nF a", take));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(reader.feed("\tb\nE 0\rX 0\r\rO /late\nE 0\rX 9\r", take));
  ASSERT_EQ(got.size(), 2u);  // the root (its bad stat line) and the count
  EXPECT_EQ(got[0], "bad");
  EXPECT_EQ(got[1], "X 0");
  EXPECT_TRUE(reader.feed("O /later\nE 0\r", take));
  EXPECT_EQ(got.size(), 2u);

  rdir_stream_reader lone(nullptr);
  EXPECT_TRUE(lone.feed("\r", take));
  EXPECT_EQ(got.size(), 2u);
}

// A line of the bound is read; one byte more makes its record bad, however
// it arrives, without the reader holding on to it, and the next record
// reads.
TEST(RdirStreamReader, OverLongLineIsRefused) {
  // A file line whose extended data fills it up to `len` bytes.
  auto file_line = [](size_t len) {
    std::string line;
    rdir_stream_put_entry(entry("big", OS_TYPE_FILE, 1), true, &line);
    line.pop_back();  // its "\n"
    line.insert(line.size(), len - line.size(), 'e');
    return line;
  };
  const std::string next = "O /next\nE 0\r\r";
  for (size_t len : {RDIR_STREAM_LINE_MAX, RDIR_STREAM_LINE_MAX + 1, 3 * RDIR_STREAM_LINE_MAX}) {
    SCOPED_TRACE(len);
    const std::string stream = "O /d\n" + file_line(len) + "\nE 0\r" + next;
    const bool fits = len <= RDIR_STREAM_LINE_MAX;
    const std::string first = fits ? "dir [d] err=0 dir_lines=0 D: F: big\\0\\0/1" : "bad";
    const std::vector<std::string> want = {first, "dir [next] err=0 dir_lines=0 D: F:"};
    log_capture logs;
    EXPECT_EQ(read_whole(stream), want);
    std::vector<size_t> cuts;
    for (size_t at = 4096; at < stream.size(); at += 4096) cuts.push_back(at);
    cuts.push_back(stream.size());
    EXPECT_EQ(read_pieces(stream, cuts), want);
    if (!fits) {
      bool refused = false;
      for (const std::string& l : logs.all()) refused |= l.find("a line longer than") != std::string::npos;
      EXPECT_TRUE(refused);
    }
  }
}

TEST(RdirStreamChunk, FilesDirsAndEndRecord) {
  std::string files(1, RDIR_CHUNK_FILES);
  rdir_stream_put_entry(entry("f", OS_TYPE_FILE, 1), false, &files);
  const size_t lines_len = files.size() - 1;
  rdir_stream_put_list_end(-17, &files);
  rdir_chunk c;
  ASSERT_EQ(rdir_stream_parse_chunk(files, &c), 0);
  EXPECT_FALSE(c.dirs);
  EXPECT_EQ(c.lines.size(), lines_len);
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(c.code, -17);

  ASSERT_EQ(rdir_stream_parse_chunk(std::string(1, RDIR_CHUNK_DIRS), &c), 0);
  EXPECT_TRUE(c.dirs);
  EXPECT_TRUE(c.lines.empty());
  EXPECT_FALSE(c.ended);

  ASSERT_EQ(rdir_stream_parse_chunk("D\r0", &c), 0);
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(c.code, 0);
}

TEST(RdirStreamChunk, CorruptedChunksAreRefused) {
  const char* bad[] = {
      "",         // no marker
      "X\r0",     // unknown marker
      "f\r0",     // lower-case marker
      "F\r",      // end record without its code
      "F\rzero",  // code not a number
      "F\r0 ",    // code followed by text
      "F\r0\r0",  // two end records
      "F\r99999999999",  // code past 32 bits
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    rdir_chunk c;
    EXPECT_EQ(rdir_stream_parse_chunk(b, &c), -1);
  }
}

}  // namespace
