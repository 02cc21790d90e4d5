// Run statistics: per-kind counting of composite names, the progress line
// of every mode with its padding, the failure test of every mode, and the
// summary and log dump texts.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_stat.h"
#include "liblog/log2.h"
#include "libpal/basic/clock.h"

namespace {

// Only mode, flags and start time are set here; the tests fill the counters afterwards. The start
// is the current time, so elapsed times stay close to zero.
struct Ctx {
  libcdir_ctx ctx;
  explicit Ctx(uint32_t mode, uint32_t flag = 0) {
    ctx.mode = mode;
    ctx.i_enum_flag = flag;
    ctx.start_ms = os_clock_ms();
  }
};

TEST(StatGroup, CompositeNamesSelectTheGroupOnlyWithStreamFlags) {
  Ctx plain(LIBCDIR_MODE_COPY);
  Ctx streams(LIBCDIR_MODE_COPY, RDIR_F_XATTR);
  struct Case {
    // Holds a backslash and a zero as two characters where the other form has a NUL byte, which is
    // why the literals below double the backslash.
    const char* escaped;
    int with_streams;
  };
  // S and X both lead to the stream group and A to the ACL group. The last two rows must be
  // refused: Q is no known kind, and S is followed by an empty name.
  const std::vector<Case> cases{
      {"f\\0\\0", CDIR_STAT_PLAIN},
      {"f\\0S\\0s1\\0\\0", CDIR_STAT_STREAM},
      {"f\\0X\\0user.a\\0\\0", CDIR_STAT_STREAM},
      {"f\\0A\\0acl\\0\\0", CDIR_STAT_ACL},
      {"f\\0Q\\0what\\0\\0", -1},
      {"f\\0S\\0\\0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    // Without the flag the kind makes no difference, so even the two names that give -1 with
    // streams are plain here.
    EXPECT_EQ(cdir_stat_group_of(&plain.ctx, true, c.escaped), CDIR_STAT_PLAIN);
    EXPECT_EQ(cdir_stat_group_of(&streams.ctx, true, c.escaped), c.with_streams);
  }
  // The NUL-separated form gives the same answers.
  const char zz[] = "f\0X\0user.a\0";
  EXPECT_EQ(cdir_stat_group_of(&streams.ctx, false, zz), CDIR_STAT_STREAM);
}

TEST(StatGroup, CountersGrowInTheGroupOfTheKind) {
  Ctx c(LIBCDIR_MODE_SYNC, RDIR_F_XATTR);
  cdir_stat_enum_file(&c.ctx, true, "f\\0\\0", 10);
  cdir_stat_enum_file(&c.ctx, true, "f\\0S\\0s\\0\\0", 7);
  cdir_stat_enum_file(&c.ctx, true, "f\\0A\\0a\\0\\0", 5);
  cdir_stat_enum_file(&c.ctx, true, "f\\0Q\\0a\\0\\0", 100);  // invalid kind: not counted
  cdir_stat_o_fail(&c.ctx, true, "f\\0X\\0x\\0\\0");
  cdir_stat_del_fail(&c.ctx, true, "g\\0\\0");
  const cdir_stats& s = c.ctx.stat;
  EXPECT_EQ(s.group[CDIR_STAT_PLAIN].enum_count, 1);
  EXPECT_EQ(s.group[CDIR_STAT_PLAIN].enum_size, 10);
  EXPECT_EQ(s.group[CDIR_STAT_STREAM].enum_count, 1);
  EXPECT_EQ(s.group[CDIR_STAT_STREAM].enum_size, 7);
  EXPECT_EQ(s.group[CDIR_STAT_ACL].enum_count, 1);
  EXPECT_EQ(s.group[CDIR_STAT_STREAM].o_fail_count, 1);
  EXPECT_EQ(s.group[CDIR_STAT_PLAIN].o_fail_count, 0);
  EXPECT_EQ(s.group[CDIR_STAT_PLAIN].del_fail_count, 1);
}

// Four threads make 10000 rounds each, so an update lost between a read and its write would leave
// a total short: 4 * 10000 = 40000 files, times 3 bytes = 120000, and times 2 written = 80000.
TEST(StatGroup, CountersSurviveConcurrentWriters) {
  Ctx c(LIBCDIR_MODE_COPY);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c] {
      for (int i = 0; i < 10000; ++i) {
        cdir_stat_enum_file(&c.ctx, true, "f\\0\\0", 3);
        c.ctx.stat.total_write += 2;
      }
    });
  }
  // The threads hold a reference to c, so they must end before it is read or goes out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(c.ctx.stat.group[CDIR_STAT_PLAIN].enum_count, 40000);
  EXPECT_EQ(c.ctx.stat.group[CDIR_STAT_PLAIN].enum_size, 120000);
  EXPECT_EQ(c.ctx.stat.total_write, 80000);
}

TEST(StatProgress, LineShowsDoneTotalRateAndEta) {
  struct Case {
    const char* name;
    cdir_progress_snapshot s;
    const char* expect;
  };
  const int64_t M = 1 << 20;
  const std::vector<Case> cases{
      // The walk is still counting: no time left yet, totals marked "+".
      {"counting", {256 * M, 1024 * M, 3, 10, false, 64.0 * M, false, 0},
       "256.0M / 1.0G+  25%  counting...  64.0M/s  files 3/10+"},
      // 768M left at 64M/s: 12 s.
      {"eta", {256 * M, 1024 * M, 3, 10, true, 64.0 * M, false, 0}, "256.0M / 1.0G  25%  ETA 0:12  64.0M/s  files 3/10"},
      {"hours", {0, 1024 * M, 0, 1, true, 100000.0, false, 0}, "0 / 1.0G   0%  ETA 2:58:57  97.7K/s  files 0/1"},
      {"no rate yet", {0, 1024 * M, 0, 1, true, -1, false, 0}, "0 / 1.0G   0%  ETA --:--  files 0/1"},
      {"done", {1024 * M, 1024 * M, 10, 10, true, 0, false, 0}, "1.0G / 1.0G 100%  ETA 0:00  0/s  files 10/10"},
      // Done counts never show beyond the totals.
      {"clamped", {2048 * M, 1024 * M, 12, 10, true, 1.0 * M, false, 0},
       "2.0G / 1.0G 100%  ETA 0:00  1.0M/s  files 10/10"},
      {"empty tree", {0, 0, 0, 0, true, 0, false, 0}, "0 / 0 100%  ETA 0:00  0/s  files 0/0"},
      {"listing", {0, 1536, 0, 3, false, -1, true, 4}, "3 files  1.5K  4 dirs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cdir_progress_format(c.s, 80), c.expect);
  }
}

TEST(StatProgress, LineFitsTheWidthDroppingTheLeastUsefulParts) {
  const int64_t M = 1 << 20;
  const cdir_progress_snapshot s{256 * M, 1024 * M, 3, 10, true, 64.0 * M, false, 0};
  const std::string full = cdir_progress_format(s, 200);
  for (size_t width : {200u, 80u, 50u, 40u, 30u, 20u, 10u, 2u, 1u, 0u}) {
    SCOPED_TRACE(width);
    const std::string line = cdir_progress_format(s, width);
    EXPECT_LE(line.size(), width > 1 ? width - 1 : 1);  // the last column would wrap
    EXPECT_FALSE(line.empty());
    if (width >= 20) {
      EXPECT_EQ(full.substr(0, line.size()), line);  // whole parts, in order
    }
  }
  EXPECT_EQ(cdir_progress_format(s, 40), "256.0M / 1.0G  25%  ETA 0:12  64.0M/s");
  EXPECT_EQ(cdir_progress_format(s, 30), "256.0M / 1.0G  25%  ETA 0:12");
}

TEST(StatProgress, SnapshotCountsHandledDirectoriesAndTheCurrentOne) {
  Ctx c(LIBCDIR_MODE_COPY);
  cdir_stats& s = c.ctx.stat;
  s.total_size = 1000;
  s.group[CDIR_STAT_PLAIN].enum_count = 10;
  s.total_write = 50;
  cdir_stat_files_begin(&c.ctx, 4, 400);
  s.total_write = 350;  // the current directory wrote 300 of its 400 bytes
  s.total_open += 1;
  cdir_progress_snapshot p = cdir_progress_take(&c.ctx, 1000);
  EXPECT_EQ(p.done_bytes, 300);
  EXPECT_EQ(p.done_files, 1);
  EXPECT_FALSE(p.totals_final);
  EXPECT_LT(p.rate, 0);  // one sample: no rate yet
  s.total_write = 900;  // more than the directory holds counts as all of it
  p = cdir_progress_take(&c.ctx, 3000);
  EXPECT_EQ(p.done_bytes, 400);
  EXPECT_DOUBLE_EQ(p.rate, 50.0);  // 100 bytes in 2 s
  cdir_stat_files_end(&c.ctx);
  s.enum_done = 1;
  p = cdir_progress_take(&c.ctx, 4000);
  EXPECT_EQ(p.done_bytes, 400);
  EXPECT_EQ(p.done_files, 4);
  EXPECT_TRUE(p.totals_final);
  // Samples older than the window are forgotten: the rate is a recent one.
  s.done_size = 1000;
  p = cdir_progress_take(&c.ctx, 20000);
  EXPECT_DOUBLE_EQ(p.rate, 600.0 * 1000 / 16000);
}

TEST(StatProgress, WrittenOnlyWhenOpenedOnTheConsoleWithTheFlag) {
  Ctx c(LIBCDIR_MODE_LS);
  c.ctx.ui_mode = 1;
  c.ctx.trace = LIBCDIR_TRACE_SHOW_PROGRESS;
  cdir_stat_progress(&c.ctx);  // not opened yet
  EXPECT_FALSE(c.ctx.stat.progress.started);
  c.ctx.opened = 1;
  c.ctx.trace = 0;
  cdir_stat_progress(&c.ctx);
  EXPECT_FALSE(c.ctx.stat.progress.started);
  c.ctx.trace = LIBCDIR_TRACE_SHOW_PROGRESS;
  cdir_stat_progress(&c.ctx);
  EXPECT_TRUE(c.ctx.stat.progress.started);
}

TEST(StatFailures, DependOnTheMode) {
  struct Case {
    const char* name;
    void (*set)(cdir_stats&);
    bool ls, copy, sync;
    uint32_t flag;
  };
  const std::vector<Case> cases{
      {"none", [](cdir_stats&) {}, false, false, false, 0},
      {"open_dir_fail_count", [](cdir_stats& s) { s.open_dir_fail_count = 1; }, true, true, true, 0},
      {"o_dir_fail_count", [](cdir_stats& s) { s.o_dir_fail_count = 1; }, false, true, true, 0},
      {"i_fail_count", [](cdir_stats& s) { s.group[CDIR_STAT_PLAIN].i_fail_count = 1; }, false, true, true, 0},
      {"o_fail_count", [](cdir_stats& s) { s.group[CDIR_STAT_PLAIN].o_fail_count = 1; }, false, true, true, 0},
      {"sync_del_fail_count", [](cdir_stats& s) { s.group[CDIR_STAT_PLAIN].del_fail_count = 1; }, false, false,
       true, 0},
      {"stream i_fail with streams", [](cdir_stats& s) { s.group[CDIR_STAT_STREAM].i_fail_count = 1; }, false,
       true, true, RDIR_F_XATTR},
      {"stream i_fail without streams", [](cdir_stats& s) { s.group[CDIR_STAT_STREAM].i_fail_count = 1; }, false,
       false, false, 0},
      {"stream del_fail", [](cdir_stats& s) { s.group[CDIR_STAT_STREAM].del_fail_count = 1; }, false, false, true,
       RDIR_F_XATTR},
      // A skipped entry is never a silent success, whatever the mode.
      {"source path too long", [](cdir_stats& s) { s.i_drop_name_too_long_count = 3; }, true, true, true, 0},
      {"destination path too long", [](cdir_stats& s) { s.o_drop_name_too_long_count = 1; }, true, true, true, 0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    for (auto [mode, expect] : {std::pair{LIBCDIR_MODE_LS, cs.ls}, std::pair{LIBCDIR_MODE_COPY, cs.copy},
                                std::pair{LIBCDIR_MODE_SYNC, cs.sync}}) {
      Ctx c(mode, cs.flag);
      cs.set(c.ctx.stat);
      EXPECT_EQ(cdir_has_failures(&c.ctx), expect) << "mode " << mode;
    }
  }
}

// Log lines captured through the redirect callback.
std::mutex g_log_lock;
std::vector<std::pair<uint32_t, std::string>> g_log;

// Formats at once, as the argument list is valid only during the call, and cuts text at 1023
// characters. Lines with another tag are left out, because the dump test compares the exact number
// of lines.
void capture(uint32_t level, const char* tag, const char*, int, const char*, int, const char* fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::lock_guard<std::mutex> lock(g_log_lock);
  if (std::string(tag) == "cdir") g_log.emplace_back(level, buf);
}

TEST(StatDump, FailureCountersAboveZeroAreWarnings) {
  Ctx c(LIBCDIR_MODE_SYNC, RDIR_F_XATTR);
  c.ctx.stat.total_read = 2048;
  c.ctx.stat.meta_update_count = 4;
  c.ctx.stat.group[CDIR_STAT_PLAIN].i_fail_count = 2;
  c.ctx.stat.group[CDIR_STAT_STREAM].del_fail_count = 1;
  c.ctx.src.parse.drop_files = 2;  // both parsers' drops are shown as one sum
  c.ctx.dst.parse.drop_dirs = 1;
  g_log.clear();
  log2_set_redirect(nullptr, capture);
  libcdir_dump_stat(&c.ctx);
  log2_set_redirect(nullptr, nullptr);
  // The order is part of the check. Only a failure or drop counter above zero turns into a
  // warning: meta_update_count=4 stays at debug level, while 2 dropped files + 1 dropped directory
  // give a warning with 3.
  std::vector<std::pair<uint32_t, std::string>> expect{
      {LOG2_DBG, "total_open=0\n"},
      {LOG2_DBG, "total_read=2048 (2.0K)\n"},
      {LOG2_DBG, "total_write=0 (0)\n"},
      {LOG2_DBG, "meta_update_count=4\n"},
      {LOG2_DBG, "sync_del_count=0\n"},
      {LOG2_DBG, "sync_del_fail_count=0\n"},
      {LOG2_DBG, "sync_del_stream_xattr_count=0\n"},
      {LOG2_WARN, "sync_del_stream_xattr_fail_count=1\n"},
      {LOG2_DBG, "o_dir_fail_count=0\n"},
      {LOG2_WARN, "i_fail_count=2\n"},
      {LOG2_DBG, "o_fail_count=0\n"},
      {LOG2_DBG, "i_stream_xattr_fail_count=0\n"},
      {LOG2_DBG, "o_stream_xattr_fail_count=0\n"},
      {LOG2_DBG, "enum_file_count=0\n"},
      {LOG2_DBG, "enum_file_size=0 (0)\n"},
      {LOG2_DBG, "enum_stream_xattr_count=0\n"},
      {LOG2_DBG, "enum_stream_xattr_size=0 (0)\n"},
      {LOG2_DBG, "enum_dir_count=0\n"},
      {LOG2_DBG, "open_dir_fail_count=0\n"},
      {LOG2_DBG, "i_drop_name_too_long_count=0\n"},
      {LOG2_DBG, "o_drop_name_too_long_count=0\n"},
      {LOG2_WARN, "o_drop_name_unsupport_count=3\n"},
      {LOG2_DBG, "bad_name_count=0\n"},
  };
  // One more line, the total time, is checked by its prefix alone since its fraction varies. The
  // assertion has to stop the test here, or the loop could index past the end of g_log.
  ASSERT_EQ(g_log.size(), expect.size() + 1);
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(g_log[i], expect[i]) << i;
  EXPECT_EQ(g_log.back().first, LOG2_DBG);
  EXPECT_TRUE(g_log.back().second.starts_with("total_time=00:00.")) << g_log.back().second;
}

TEST(StatSummary, ListModeLinesAndColours) {
  Ctx c(LIBCDIR_MODE_LS);
  c.ctx.stat.group[CDIR_STAT_PLAIN].enum_count = 2;
  c.ctx.stat.group[CDIR_STAT_PLAIN].enum_size = 1536;
  c.ctx.stat.enum_dir_count = 3;
  c.ctx.stat.open_dir_fail_count = 1;
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  // Empties the stream first, so text still buffered goes to the real stderr and not into the
  // file.
  fflush(stderr);
  int saved = dup(2);
  dup2(fileno(out), 2);
  cdir_stat_print_summary(&c.ctx);
  // Must come before the descriptor is put back; text still buffered would otherwise miss the
  // file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text(4096, '\0');
  // Descriptor 2 shared the file offset with out, so the offset stands at the end of the written
  // text.
  rewind(out);
  text.resize(fread(text.data(), 1, text.size(), out));
  fclose(out);
  // A file is not a terminal: the lines come without colour escapes.
  const std::string expect =
      "enum_file_count=2\nenum_file_size=1536 (1.5K)\nenum_dir_count=3\nopen_dir_fail_count=1\n"
      "i_drop_name_too_long_count=0\no_drop_name_too_long_count=0\no_drop_name_unsupport_count=0\nbad_name_count=0\ntotal_time=00:00.";
  // Stops at the dot of the total time, as the digits after it change from run to run.
  EXPECT_EQ(text.substr(0, expect.size()), expect);
}

}  // namespace
