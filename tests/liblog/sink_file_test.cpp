// The text log file sink: line prefix, one line per call, size limit with
// trimming at a line boundary, recreation after removal, file modes,
// "${VAR}" names with purging of old files, and the log directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/test_io.h"
#include "liblog/log2.h"
#include "liblog/log2_setup.h"
#include "liblog/sink/log_sinks.h"
#include "libpal/basic/thread_name.h"
#include "libpal/vfile/qvfile.h"

namespace {

using test_io::read_file;

// Newlines are removed, and a last piece without a newline counts as a line too. Tests that care
// about the final newline look at the text itself.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The pointer lives as long as the string. With a temporary that is the end of the full
// expression, which covers the ioctl call but nothing later.
intptr_t arg(const std::string& s) { return reinterpret_cast<intptr_t>(s.c_str()); }

// The permission bits of `path`.
unsigned perms(const std::string& path) {
  // A failed stat gives all bits set, which equals no real mode, so a missing file cannot pass a
  // comparison.
  struct stat sb {};
  return stat(path.c_str(), &sb) == 0 ? sb.st_mode & 07777 : ~0u;
}

class SinkFile : public ::testing::Test {
 protected:
  // The sinks are registered once for the process, before a context asks for a log file.
  static void SetUpTestSuite() {
    qvfile_init();
    log_sinks_register();
  }
  void SetUp() override {
    ctx_ = log2_ctx_new();
    log2_ioctl(ctx_, 40, 0, 0);
    log2_ioctl(ctx_, 42, 1, 0);
  }
  // Runs before the members are destroyed, so the log file is closed before its directory goes
  // away.
  void TearDown() override { log2_exit(ctx_); }

  // Code 20 takes the file name and gives 0, or -1 when the file cannot be opened.
  int open(const std::string& name) { return log2_ioctl(ctx_, 20, arg(name), 0); }

  temp_dir dir_;
  log2_ctx* ctx_ = nullptr;
};

TEST_F(SinkFile, LineHasThePrefixAndTheMessageOnly) {
  ASSERT_EQ(open(dir_.file("a.log")), 0);
  EXPECT_EQ(log2_file_path(ctx_), dir_.file("a.log"));
  // The thread name is part of the prefix. It is removed again below because it belongs to the
  // thread and would reach later tests.
  os_thread_name_set("tester");
  LOG2_CTX(ctx_, LOG2_WARN, "cdir", "hello %d", 7);
  LOG2_CTX(ctx_, LOG2_VERB, "cdir", "above the threshold");
  os_thread_name_del();
  std::vector<std::string> lines = lines_of(read_file(dir_.file("a.log")));
  ASSERT_EQ(lines.size(), 1u);
  // The level is padded to five characters, hence two blanks after WARN. The groups take the
  // process id and the function name. The message has no newline, so the sink has to end the line
  // itself.
  const std::regex want(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} WARN  (\d+) --- \[tester_\w+\] cdir (\S+)\(\): hello 7)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, want)) << lines[0];
  EXPECT_EQ(std::stoi(m[1]), getpid());
  EXPECT_EQ(m[2], "TestBody");
}

TEST_F(SinkFile, ControlCharactersCannotStartALine) {
  ASSERT_EQ(open(dir_.file("a.log")), 0);
  LOG2_CTX(ctx_, LOG2_WARN, "srv", "login user=[%s] failed\n", "bob\n2026-01-01 00:00:00.000000 INFO  1 --- forged\r\x1b[2J");
  std::string text = read_file(dir_.file("a.log"));
  std::vector<std::string> lines = lines_of(text);
  // The embedded newline must not end the line, and the message's own final newline must not leave
  // an empty second one.
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_NE(lines[0].find("user=[bob\\n2026-01-01 00:00:00.000000 INFO  1 --- forged\\r\\x1b[2J] failed"),
            std::string::npos)
      << lines[0];
}

TEST_F(SinkFile, SizeLimitTrimsToTheNewestHalfAtALineBoundary) {
  log2_ioctl(ctx_, 22, 4096, 0);
  ASSERT_EQ(open(dir_.file("a.log")), 0);
  size_t longest = 0;
  bool trimmed = false;
  for (int i = 0; i < 300; ++i) {
    // Payloads of 0 to 108 bytes vary the line length, so the cut falls at changing places within
    // a line.
    std::string payload(static_cast<size_t>(i % 37) * 3, 'x');
    LOG2_CTX(ctx_, LOG2_INFO, "cdir", "line %04d %s", i, payload.c_str());
    std::string text = read_file(dir_.file("a.log"));
    std::vector<std::string> lines = lines_of(text);
    ASSERT_FALSE(lines.empty());
    longest = std::max(longest, lines.back().size() + 1);
    // The file may pass the limit by one line at most, measured by the longest line so far with
    // its newline.
    ASSERT_LE(text.size(), 4096 + longest) << "after line " << i;
    ASSERT_EQ(text.back(), '\n');
    // A cut inside a line would leave a first line that does not start with a full time stamp.
    ASSERT_TRUE(std::regex_search(lines[0], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} INFO )")))
        << "line " << i << ": " << lines[0];
    // Proves that trimming took place. Every line carries at least its 26-character time stamp, so
    // 300 of them go well past 4096 bytes.
    if (lines[0].find("line 0000") == std::string::npos) trimmed = true;
    // The newest line is always there.
    char want[32];
    snprintf(want, sizeof want, "line %04d", i);
    ASSERT_NE(lines.back().find(want), std::string::npos);
  }
  EXPECT_TRUE(trimmed);
}

TEST_F(SinkFile, RemovedFileIsRecreatedByTheNextLine) {
  // Created and recreated for its owner only (it names users and
  // addresses), whatever the umask.
  const mode_t old_mask = umask(0);
  ASSERT_EQ(open(dir_.file("a.log")), 0);
  LOG2_CTX(ctx_, LOG2_INFO, "cdir", "first");
  EXPECT_EQ(perms(dir_.file("a.log")), 0600u);
  // An open descriptor would go on writing to the removed file without an error, so the sink has
  // to notice that the name is gone.
  ASSERT_EQ(unlink(dir_.file("a.log").c_str()), 0);
  LOG2_CTX(ctx_, LOG2_INFO, "cdir", "second");
  std::string text = read_file(dir_.file("a.log"));
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
  // Moved away: the old name is recreated, the moved file keeps its lines.
  ASSERT_EQ(rename(dir_.file("a.log").c_str(), dir_.file("b.log").c_str()), 0);
  LOG2_CTX(ctx_, LOG2_INFO, "cdir", "third");
  EXPECT_NE(read_file(dir_.file("a.log")).find("third"), std::string::npos);
  EXPECT_EQ(read_file(dir_.file("b.log")).find("third"), std::string::npos);
  EXPECT_EQ(perms(dir_.file("a.log")), 0600u);
  // The mask belongs to the whole process, so it is put back for the tests that follow.
  umask(old_mask);
}

TEST_F(SinkFile, FileModeTruncatesOrAppends) {
  struct Case {
    const char* mode;
    bool old_kept;
  };
  for (Case c : {Case{"w", false}, Case{"a", true}}) {
    // Each mode gets its own context and starts from the same existing file. The mode is set
    // before the file is opened, since that is when the old content is kept or lost.
    SCOPED_TRACE(c.mode);
    dir_.write("m.log", "old line\n");
    log2_ctx* ctx = log2_ctx_new();
    log2_ioctl(ctx, 40, 0, 0);
    log2_ioctl(ctx, 42, 1, 0);
    ASSERT_EQ(log2_file_mode_set(ctx, c.mode), 0);
    ASSERT_EQ(log2_ioctl(ctx, 20, arg(dir_.file("m.log")), 0), 0);
    LOG2_CTX(ctx, LOG2_INFO, "cdir", "new line");
    log2_exit(ctx);
    std::string text = read_file(dir_.file("m.log"));
    EXPECT_EQ(text.find("old line") != std::string::npos, c.old_kept) << text;
    EXPECT_NE(text.find("new line"), std::string::npos);
  }
}

TEST_F(SinkFile, VariablesExpandAndOldFilesArePurged) {
  // Overwrites the variable, so the expanded name does not depend on who runs the test.
  setenv("USER", "tester", 1);
  ASSERT_EQ(log2_ioctl(ctx_, 21, arg(dir_.path()), 0), 0);
  for (const char* old : {"app-a.log", "app-b.log", "app-c.log"}) dir_.write(old, "old\n");
  dir_.write("other.txt", "not a log\n");
  ASSERT_EQ(mkdir(dir_.file("app-dir.log").c_str(), 0755), 0);  // not a regular file
  ASSERT_EQ(open("app-${USER}.log"), 0);
  EXPECT_EQ(log2_file_path(ctx_), dir_.file("app-tester.log"));
  // Code 23 with 2 leaves two files that match the name pattern: the current app-tester.log and
  // app-c.log, the last of the old ones. The directory matches by name but is not a regular file,
  // and other.txt does not match.
  ASSERT_EQ(log2_ioctl(ctx_, 23, 2, 0), 0);
  LOG2_CTX(ctx_, LOG2_INFO, "cdir", "kept");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app-c.log", "app-dir.log", "app-tester.log", "other.txt"}));
  EXPECT_NE(read_file(dir_.file("app-tester.log")).find("kept"), std::string::npos);
}

TEST_F(SinkFile, RelativeDirectoryIsBesideTheExecutable) {
  // The process id keeps parallel runs apart, as the directory of the executable is shared.
  const std::string name = "logs_" + std::to_string(getpid());
  // Neither "logs_<pid>" nor "sub" exists, so both have to be created on the way to the file.
  ASSERT_EQ(log2_ioctl(ctx_, 21, arg(name + "/sub"), 0), 0);
  ASSERT_EQ(open("r.log"), 0);
  const std::string exe_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  EXPECT_EQ(log2_file_path(ctx_), exe_dir + "/" + name + "/sub/r.log");
  EXPECT_TRUE(std::filesystem::is_regular_file(exe_dir + "/" + name + "/sub/r.log"));
  // The context is closed before its directory is removed, and replaced because TearDown will
  // release ctx_ again.
  log2_exit(ctx_);
  ctx_ = log2_ctx_new();
  std::filesystem::remove_all(exe_dir + "/" + name);
}

TEST_F(SinkFile, SizeBelowTheMinimumBecomesTheMinimumAndUnopenableFails) {
  dir_.write("plain", "a file, not a directory\n");
  // A regular file stands where a directory is needed, so the open fails and the path stays empty.
  EXPECT_EQ(log2_ioctl(ctx_, 20, arg(dir_.file("plain/a.log")), 0), -1);
  EXPECT_EQ(log2_file_path(ctx_), "");
  LOG2_CTX(ctx_, LOG2_INFO, "cdir", "nowhere");  // must not crash
  log2_ioctl(ctx_, 22, 10, 0);
  ASSERT_EQ(open(dir_.file("a.log")), 0);
  for (int i = 0; i < 60; ++i) LOG2_CTX(ctx_, LOG2_INFO, "cdir", "line %d", i);
  // The requested 10 bytes are raised to 1024. The other 120 allow for one line past the limit.
  EXPECT_LE(read_file(dir_.file("a.log")).size(), 1024u + 120u);
}

}  // namespace
