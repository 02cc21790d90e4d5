// The logging core: prefixes, thresholds, the crit exit, the re-entry guard,
// the recent-lines tail and the console sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log2_setup.h"

namespace {

// The hooks are plain functions without a user argument, so lines are collected in a global that
// SetUp empties. It has no lock of its own and relies on the context calling its hook for one line
// at a time.
std::vector<std::string> g_lines;
// Takes the length from the caller and copies the bytes, because the line is looked at after the
// logging call has returned.
void capture(int, const char*, const char* line, int len) { g_lines.emplace_back(line, len); }

// A sink that logs from inside the lock: the guard must drop its line.
int32_t g_inner_result = 99;
// Logs to the default context, not to the fixture's. The start value 99 differs from the 0 of a
// dropped line, so a sink that was never called is noticed.
void reentrant(int, const char*, const char*, int) {
  g_inner_result = LOG2(LOG2_ERR, "pal", "from inside the sink\n");
}

class Log2Test : public ::testing::Test {
 protected:
  // A new context for each test keeps flags and thresholds from leaking. Code 40 with 0 silences
  // the console. Codes 6 and 7 get the same hook, and the tests still count one line per call, so
  // a line must not go to both.
  void SetUp() override {
    ctx_ = log2_ctx_new();
    log2_ioctl(ctx_, 40, 0, 0);
    log2_ioctl(ctx_, 6, reinterpret_cast<intptr_t>(&capture), 0);
    log2_ioctl(ctx_, 7, reinterpret_cast<intptr_t>(&capture), 0);
    g_lines.clear();
  }
  void TearDown() override { log2_exit(ctx_); }
  log2_ctx* ctx_ = nullptr;
};

// Gives the "func" prefix a fixed name to match, which differs from the TestBody seen elsewhere.
void named_function(log2_ctx* ctx) { LOG2_CTX(ctx, LOG2_INFO, "cdir", "text %d\n", 1); }

// When both time flags are named the later one wins: "time_ms|time" prints whole seconds,
// "time|time_ms" prints milliseconds. Each string replaces the flags of the case before it.
TEST_F(Log2Test, PrefixesFollowTheFlags) {
  const struct {
    const char* flags;
    const char* pattern;
  } cases[] = {
      {"time|tid|func", R"(^\d\d:\d\d:\d\d \[\d+\] named_function\(\): text 1\n$)"},
      {"time|tid|func|file", R"(^\d\d:\d\d:\d\d \[\d+\] \[log2_test\.cpp:\d+\] named_function\(\): text 1\n$)"},
      {"time_ms|tid", R"(^\d\d:\d\d:\d\d\.\d\d\d \[\d+\] text 1\n$)"},
      {"time_ms|time|func", R"(^\d\d:\d\d:\d\d named_function\(\): text 1\n$)"},
      {"time|time_ms", R"(^\d\d:\d\d:\d\d\.\d\d\d text 1\n$)"},
      {"no_colour", R"(^text 1\n$)"},
      {"func|no_colour", R"(^named_function\(\): text 1\n$)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    g_lines.clear();
    ASSERT_EQ(log2_ioctl(ctx_, 5, reinterpret_cast<intptr_t>(c.flags), 0), 0);
    named_function(ctx_);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(g_lines[0], std::regex(c.pattern))) << g_lines[0];
  }
}

TEST_F(Log2Test, FlagStrings) {
  EXPECT_EQ(log2_flags_from_string("time|tid|func"), 0x27u);
  // The order shows in bit 0x02: "time" after "time_ms" leaves it set (0x62), "time_ms" after
  // "time" leaves it clear (0x60).
  EXPECT_EQ(log2_flags_from_string("time_ms|time"), 0x62u);
  EXPECT_EQ(log2_flags_from_string("time|time_ms"), 0x60u);
  EXPECT_EQ(log2_flags_from_string("file|no_colour"), 0x18u);
  // An unknown name is passed over and the names after it still count.
  EXPECT_EQ(log2_flags_from_string("tid_name|bogus|tid"), 0xA1u);
}

TEST_F(Log2Test, ThresholdDropsAndLevelNames) {
  log2_ioctl(ctx_, 1, LOG2_WARN, 0);
  // A dropped line returns 0, a written one a positive number.
  EXPECT_EQ(LOG2_CTX(ctx_, LOG2_INFO, "pal", "dropped\n"), 0);
  EXPECT_GT(LOG2_CTX(ctx_, LOG2_WARN, "pal", "kept\n"), 0);
  EXPECT_EQ(g_lines.size(), 1u);

  EXPECT_EQ(log2_ioctl(ctx_, 3, reinterpret_cast<intptr_t>("verb"), 0), 0);
  int32_t level = 0;
  EXPECT_EQ(log2_ioctl(ctx_, 8, reinterpret_cast<intptr_t>(&level), 4), 0);
  EXPECT_EQ(level, 8);
  // The last argument is the size of the caller's buffer. Two bytes cannot hold the four-byte
  // level, so the call fails.
  EXPECT_EQ(log2_ioctl(ctx_, 8, reinterpret_cast<intptr_t>(&level), 2), -1);
  EXPECT_EQ(log2_ioctl(ctx_, 3, reinterpret_cast<intptr_t>("loud"), 0), -1);
  // The unknown name above was refused without touching the level set by "verb".
  EXPECT_EQ(log2_get_level(ctx_), 8);
  EXPECT_EQ(log2_set_level_name(ctx_, "loud"), -1);
  EXPECT_EQ(log2_set_level_name(ctx_, "err"), 0);
  EXPECT_STREQ(log2_get_level_name(ctx_), "err");
  EXPECT_EQ(log2_ioctl(ctx_, 99, 0, 0), -1);

  EXPECT_EQ(log2_level_short_name(4), "warn");
  EXPECT_EQ(log2_level_file_name(7), "DEBUG");
  EXPECT_EQ(log2_level_syslog_name(8), "debug");
  EXPECT_EQ(log2_level_short_name(12), "unkown(12)");
  EXPECT_STREQ(log2_level_names(), "verb|dbg|info|noti|warn|err|crit");
}

TEST_F(Log2Test, ErrnoTextAndLongMessages) {
  log2_ioctl(ctx_, 2, LOG2_FLAG_FUNC, 0);
  errno = ENOENT;
  // The error text and the newline are added by the logger; the message ends in ": " to lead into
  // them.
  LOG2_CTX(ctx_, LOG2_ERR | LOG2_F_ERRNO, "pal", "open x: ");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "TestBody(): open x: No such file or directory\n");
  // Logging must hand errno back as it was, so that callers can log first and test it afterwards.
  EXPECT_EQ(errno, ENOENT);

  std::string big(10000, 'y');
  LOG2_CTX(ctx_, LOG2_ERR, "pal", "%s", big.c_str());
  ASSERT_EQ(g_lines.size(), 2u);
  // The limit counts the prefix too: "TestBody(): " takes 12 bytes, which leaves 8179 of the
  // 10000.
  EXPECT_EQ(g_lines[1].size(), 8191u + 1);  // cut message plus the newline
}

TEST_F(Log2Test, RecentLinesKeepTheTail) {
  log2_ioctl(ctx_, 2, LOG2_FLAG_FUNC, 0);
  // Each line is 21 bytes with prefix and newline, 2100 in all, so the oldest must give way to
  // stay below 1024. At most 48 whole lines fit.
  for (int i = 0; i < 100; ++i) LOG2_CTX(ctx_, LOG2_ERR, "pal", "line %03d\n", i);
  std::string tail = log2_last_lines(ctx_);
  EXPECT_LT(tail.size(), 1024u);
  EXPECT_EQ(tail.substr(tail.size() - 21), "TestBody(): line 099\n");
  EXPECT_EQ(tail.find("line 000"), std::string::npos);
  ASSERT_EQ(tail.find("TestBody"), 0u);  // whole lines only

  std::string big(1100, 'z');
  LOG2_CTX(ctx_, LOG2_ERR, "pal", "%s\n", big.c_str());
  // A line longer than the whole tail is not stored, not even in part, and does not push out what
  // is there.
  EXPECT_EQ(log2_last_lines(ctx_), tail);
}

TEST_F(Log2Test, SinkLoggingInsideTheLockIsDropped) {
  log2_ctx* saved = ctx_;
  // The guard works per context: route the sink's call to the same one.
  log2_ioctl(nullptr, 40, 0, 0);
  log2_ioctl(nullptr, 6, reinterpret_cast<intptr_t>(&reentrant), 0);
  log2_ioctl(nullptr, 7, reinterpret_cast<intptr_t>(&reentrant), 0);
  g_inner_result = 99;
  EXPECT_GT(LOG2(LOG2_ERR, "pal", "outer\n"), 0);
  // The inner call came back with 0 instead of waiting for the lock that its own thread holds.
  EXPECT_EQ(g_inner_result, 0);
  // The default context outlives this test, so the hooks are taken off again.
  log2_ioctl(nullptr, 6, 0, 0);
  log2_ioctl(nullptr, 7, 0, 0);
  ctx_ = saved;
}

TEST_F(Log2Test, ConcurrentCallsLoseNoLine) {
  log2_ioctl(ctx_, 2, LOG2_FLAG_FUNC, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 500; ++i) LOG2_CTX(ctx_, LOG2_INFO, "pal", "t%d i%d\n", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with 500 lines each. The vector is unprotected, so the count also depends on the
  // context running its hook under the lock.
  EXPECT_EQ(g_lines.size(), 2000u);
}

TEST_F(Log2Test, ConsoleColoursAndConsoleThreshold) {
  char path[] = "/tmp/log2_consoleXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Text still buffered has to leave before descriptor 2 is switched, here towards the old stderr
  // and below towards the file.
  fflush(stderr);
  int saved = dup(2);
  dup2(fd, 2);
  log2_ioctl(ctx_, 40, 1, 0);
  log2_ioctl(ctx_, 2, LOG2_FLAG_COLOUR | LOG2_FLAG_FUNC, 0);
  LOG2_CTX(ctx_, LOG2_ERR, "pal", "red\n");
  LOG2_CTX(ctx_, LOG2_INFO, "pal", "plain\n");
  // A name a peer chose moves no cursor and starts no line of its own.
  LOG2_CTX(ctx_, LOG2_INFO, "pal", "name=[%s]\n", "a\nINFO forged\r\033[2J");
  log2_ioctl(ctx_, 3, reinterpret_cast<intptr_t>("verb"), 0);  // console threshold stays dbg
  LOG2_CTX(ctx_, LOG2_VERB, "pal", "hidden\n");
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out(4096, '\0');
  // After dup2 both descriptors share one file offset, which stands at the end of the written
  // text. Reading at offset 0 avoids a seek.
  ssize_t n = pread(fd, out.data(), out.size(), 0);
  close(fd);
  unlink(path);
  out.resize(n > 0 ? n : 0);
  // Only the error line is coloured, and the reset comes after its newline. Control characters
  // from the argument appear as visible escapes, while the newline of the format still ends the
  // line.
  EXPECT_EQ(out,
            "\033[01;31mTestBody(): red\n\033[0mTestBody(): plain\n"
            "TestBody(): name=[a\\nINFO forged\\r\\x1b[2J]\n");
  EXPECT_EQ(g_lines.size(), 4u);  // the verb line still reached the hooks
}

TEST_F(Log2Test, CritEndsTheProcessUnlessNoExit) {
  log2_ioctl(ctx_, 2, LOG2_FLAG_FUNC, 0);
  // The statement runs in a child process, so the test itself goes on with its context intact.
  EXPECT_EXIT(LOG2_CTX(ctx_, LOG2_CRIT, "pal", "fatal\n"), ::testing::ExitedWithCode(1), "");
  EXPECT_GT(LOG2_CTX(ctx_, LOG2_CRIT | LOG2_F_NOEXIT, "pal", "survives\n"), 0);
  log2_ioctl(ctx_, 1, 1, 0);
  // A crit line below the threshold is dropped like any other and does not end the process.
  EXPECT_EQ(LOG2_CTX(ctx_, LOG2_CRIT, "pal", "dropped\n"), 0);
}

std::vector<std::string> g_redirected;
// Receives the raw format and arguments instead of a finished line, so it has to format them
// itself; text beyond 255 bytes is cut.
void redirect(uint32_t, const char* tag, const char*, int, const char*, int, const char* fmt, va_list ap) {
  char buf[256];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_redirected.push_back(std::string(tag ? tag : "(null)") + ":" + buf);
}

// The redirect stands before the threshold and the hooks: with threshold 0 a verb line still
// arrives, and g_lines stays empty. It gets neither prefix nor newline, and the empty tag arrives
// as "tag".
TEST_F(Log2Test, RedirectReceivesEveryCall) {
  log2_set_redirect(ctx_, &redirect);
  log2_ioctl(ctx_, 1, 0, 0);
  LOG2_CTX(ctx_, LOG2_VERB, "", "x=%d", 5);
  ASSERT_EQ(g_redirected.size(), 1u);
  EXPECT_EQ(g_redirected[0], "tag:x=5");
  EXPECT_TRUE(g_lines.empty());
}

}  // namespace
