// The listing stream: what the writers produce reads back through the
// readers, and a record corrupted in one place is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

rdir_stream_kind parse(std::string_view rec, rdir_stream_dir* dir, int64_t* skipped) {
  return rdir_stream_parse_record(rec, nullptr, dir, skipped);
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
  rdir_stream_dir dir;
  int64_t skipped = -1;
  ASSERT_EQ(parse(dir_record(), &dir, &skipped), RDIR_STREAM_DIR);
  EXPECT_EQ(dir.path, "a/b");
  EXPECT_EQ(dir.err, 0);
  ASSERT_EQ(dir.dirs->count, 1u);
  EXPECT_EQ(dir.dirs->items[0].name, "sub\\0\\0");
  ASSERT_EQ(dir.files->count, 2u);
  EXPECT_EQ(dir.files->items[1].size, 20u);
  EXPECT_EQ(dir.files->items[1].uid, 77u);
}

TEST(RdirStreamRecord, RootUnopenableDirectoryAndSkipCount) {
  rdir_stream_dir dir;
  int64_t skipped = -1;
  ASSERT_EQ(parse("O /\nE 0", &dir, &skipped), RDIR_STREAM_DIR);
  EXPECT_EQ(dir.path, "");
  ASSERT_EQ(parse("O /locked\nR -100", &dir, &skipped), RDIR_STREAM_DIR);
  EXPECT_EQ(dir.path, "locked");
  EXPECT_EQ(dir.err, -100);
  EXPECT_EQ(dir.files->count + dir.dirs->count, 0u);
  ASSERT_EQ(parse("X 7", &dir, &skipped), RDIR_STREAM_SKIPPED);
  EXPECT_EQ(skipped, 7);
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rdir_stream_dir dir;
    int64_t skipped = 0;
    EXPECT_EQ(parse(c.rec, &dir, &skipped), RDIR_STREAM_BAD) << c.rec;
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

TEST(RdirStreamSplitter, RecordsSpanningReadsAndTheEnd) {
  rdir_stream_splitter s;
  std::vector<std::string> recs;
  auto take = [&recs](std::string_view r) { recs.emplace_back(r); };
  EXPECT_FALSE(s.feed("O /\nF a", take));
  EXPECT_TRUE(recs.empty());
  EXPECT_FALSE(s.feed("bc\nE 0\rO /d\nR -5\rX ", take));
  EXPECT_EQ(recs, (std::vector<std::string>{"O /\nF abc\nE 0", "O /d\nR -5"}));
  EXPECT_TRUE(s.feed("0\r\r", take));
  EXPECT_EQ(recs.back(), "X 0");
  EXPECT_EQ(recs.size(), 3u);
  EXPECT_TRUE(s.feed("O /late\nE 0\r", take));  // nothing after the end counts
  EXPECT_EQ(recs.size(), 3u);
}

TEST(RdirStreamSplitter, OneRecordFedByteByByte) {
  const std::string rec = dir_record();
  rdir_stream_splitter s;
  std::vector<std::string> recs;
  auto take = [&recs](std::string_view r) { recs.emplace_back(r); };
  for (char c : rec + "\r\r") s.feed(std::string_view(&c, 1), take);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], rec);
}

TEST(RdirStreamSplitter, LoneEndRecordEndsTheStream) {
  rdir_stream_splitter s;
  int n = 0;
  EXPECT_TRUE(s.feed("\r", [&n](std::string_view) { ++n; }));
  EXPECT_EQ(n, 0);
}

}  // namespace
