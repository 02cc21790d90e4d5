// Logging set-up from INI: section choice, level and flags, the self-trace
// switch and its messages, file size checks, and load failures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "liblog/ini/log2_ini.h"
#include "liblog/log2.h"
#include "liblog/log2_setup.h"
#include "libpal/vfile/qvfile.h"

namespace {

// Sets up logging from INI text or files and checks the outcome in three places: log lines
// collected by hook, the threshold read back from the context, and standard error for the
// self-trace. Each context made by init is kept in ctxs_ and released in TearDown. The self-trace
// switch and QV_LOG_DBG belong to the whole process, so TearDown resets them as well, or one test
// would change the output of the next. This mutex guards g_lines.
std::mutex g_mu;
std::vector<std::string> g_lines;

// Uses the length it is given and does not look for a terminating zero. Entries have the form
// "tag|line".
void hook(int, const char* tag, const char* line, int len) {
  std::lock_guard lock(g_mu);
  g_lines.push_back(std::string(tag) + "|" + std::string(line, static_cast<size_t>(len)));
}

class LogIni : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qvfile_init();
    // Take the default context first, so that every test below configures
    // a separate context of its own.
    log2_init_imp("ini_str", nullptr, nullptr);
  }
  // The contexts go first, so that no hook can add a line after the list is cleared.
  void TearDown() override {
    for (log2_ctx* c : ctxs_) log2_exit(c);
    log2_set_self_trace(false);
    unsetenv("QV_LOG_DBG");
    std::lock_guard lock(g_mu);
    g_lines.clear();
  }

  // Runs a set-up, keeps its context for release, and attaches the hooks.
  log2_ctx* init(const char* type, const char* conf, const char* name = nullptr) {
    // Hooks are attached and the console is switched off after the set-up has run. Lines logged
    // during the set-up therefore reach standard error and not g_lines.
    log2_ctx* c = log2_init_imp(type, conf, name);
    // EXPECT is needed here because ASSERT works only in functions that return void.
    EXPECT_NE(c, nullptr);
    ctxs_.push_back(c);
    // Both requests get the same function, yet one log call still adds one entry, as the exact
    // comparisons below rely on.
    log2_ioctl(c, 6, reinterpret_cast<intptr_t>(&hook), 0);
    log2_ioctl(c, 7, reinterpret_cast<intptr_t>(&hook), 0);
    log2_ioctl(c, 40, 0, 0);  // keep the console quiet
    return c;
  }
  // The set-up's standard error output.
  std::string init_stderr(const char* type, const char* conf, const char* name = nullptr) {
    // Googletest allows one standard error capture at a time, so a test that captures by itself
    // calls init directly.
    testing::internal::CaptureStderr();
    init(type, conf, name);
    return testing::internal::GetCapturedStderr();
  }

  static int threshold(log2_ctx* c) {
    // Starting from -1 makes a request that writes nothing visible as an impossible level.
    int32_t level = -1;
    log2_ioctl(c, 8, reinterpret_cast<intptr_t>(&level), sizeof level);
    return level;
  }
  static std::vector<std::string> lines() {
    // The copy is made under the lock, so callers can examine it without holding the lock.
    std::lock_guard lock(g_mu);
    return g_lines;
  }

  // In order of creation: index 0 is the test's first context and back() the latest.
  std::vector<log2_ctx*> ctxs_;
};

TEST_F(LogIni, LevelAndFlagsFromTheLogSection) {
  // The flags leave out the time and thread id, so the line can be compared exactly.
  log2_ctx* c = init("ini_str", "[log]\nlevel = err ; only errors\nflags = func|no_colour\n");
  EXPECT_EQ(threshold(c), LOG2_ERR);
  LOG2_CTX(c, LOG2_WARN, "t", "dropped\n");
  LOG2_CTX(c, LOG2_ERR, "t", "kept\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{"t|TestBody(): kept\n"}));
}

TEST_F(LogIni, NameSelectsItsOwnSection) {
  // The name is appended to "log_": "srv" picks [log_srv], and no name picks [log].
  const char* text = "[log]\nlevel=err\n[log_srv]\nlevel=verb\nflags=tid|no_colour\n[Log_x]\nlevel=crit\n";
  EXPECT_EQ(threshold(init("ini_str", text, "srv")), LOG2_VERB);
  log2_ctx* c = init("ini_str", text, nullptr);
  EXPECT_EQ(threshold(c), LOG2_ERR);
  // "log_x" does not match the section "Log_x": defaults stay.
  EXPECT_EQ(threshold(init("ini_str", text, "x")), LOG2_DBG);
  // Index 0 is the "srv" context, whose section asks for the thread id.
  LOG2_CTX(ctxs_[0], LOG2_ERR, "t", "with tid\n");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(t\|\[\d+\] (TestBody\(\): )?with tid\n)"))) << got[0];
}

TEST_F(LogIni, FromAFile) {
  // mkdtemp fills in the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/log_ini_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/zidi.ini";
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the set-up reads it.
  std::ofstream(path) << "# logging\n[log]\nlevel=noti\n";
  EXPECT_EQ(threshold(init("ini_file", path.c_str())), LOG2_NOTI);
  std::filesystem::remove_all(dir);
}

TEST_F(LogIni, InvalidLevelKeepsThreshold) {
  log2_ctx* c = nullptr;
  testing::internal::CaptureStderr();
  c = init("ini_str", "[log]\nlevel=DBG\n");
  // Level names are matched in lower case. The error is printed even though the self-trace is off.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: invalid level [DBG]\n");
  EXPECT_EQ(threshold(c), LOG2_DBG);
}

TEST_F(LogIni, FailuresKeepDefaultsAndAreTraced) {
  log2_set_self_trace(true);
  // A null trace marks the case that succeeds; for it just the "conf=" line is checked.
  struct Case {
    const char* type;
    const char* conf;
    const char* trace;
  } cases[] = {
      {"ini_file", "/nonexistent/zidi.ini", "conf_load [/nonexistent/zidi.ini] failed\n"},
      {"ini_str", "[log]\nlevel=err\n", nullptr},
      {"json", "{}", "type [json] error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    testing::internal::CaptureStderr();
    log2_ctx* ctx = init(c.type, c.conf);
    std::string err = testing::internal::GetCapturedStderr();
    // Position 0 means that the trace starts with the configuration, before any failure is
    // reported.
    EXPECT_EQ(err.find(std::string("conf=[") + c.conf + "]\n"), 0u) << err;
    if (c.trace != nullptr) {
      EXPECT_NE(err.find(c.trace), std::string::npos) << err;
      EXPECT_EQ(threshold(ctx), LOG2_DBG);
    }
  }
  // An over-long line makes INI text unloadable.
  std::string text = "[log]\nlevel=err\nx=" + std::string(2000, 'y') + "\n";
  std::string err = init_stderr("ini_str", text.c_str());
  EXPECT_NE(err.find("conf_load_str [" + text + "] failed\n"), std::string::npos);
  EXPECT_EQ(threshold(ctxs_.back()), LOG2_DBG);
  // No configuration at all: the defaults.
  EXPECT_EQ(init_stderr("ini_str", nullptr), "conf=[(null)]\n");
  EXPECT_EQ(threshold(ctxs_.back()), LOG2_DBG);
}

TEST_F(LogIni, SelfTraceListsTheKeysWhenSwitchedOn) {
  const char* text =
      "[log]\nlevel=info\nflags=time\nsyslog=udp://127.0.0.1:514\nfile_dir=/tmp/logs\nfile_mode=a\n"
      "max_num_file=3\nkey=s3cret\nfile_size=4k\n";
  EXPECT_EQ(init_stderr("ini_str", text), "");  // switch off: silent

  // Being set is not enough: "0" leaves the trace off.
  setenv("QV_LOG_DBG", "0", 1);
  EXPECT_EQ(init_stderr("ini_str", text), "");

  setenv("QV_LOG_DBG", "1", 1);
  std::string err = init_stderr("ini_str", text);
  std::string shown = text;
  // The key must be masked in both places where it would appear, the echoed text and the log.key
  // line. The 6 is the length of "s3cret".
  shown.replace(shown.find("s3cret"), 6, "***");
  // The keys come in a fixed order, not the order of the text, and absent ones such as log.bsvlog
  // are listed with an empty value.
  const std::string expected_start = "conf=[" + shown + "]\n" +
                                     "log.debug=\n"
                                     "log.level=info\n"
                                     "log.flags=time\n"
                                     "log.syslog=udp://127.0.0.1:514\n"
                                     "log.bsvlog=\n"
                                     "log.file_dir=/tmp/logs\n"
                                     "log.file=\n"
                                     "log.max_num_file=3\n"
                                     "log.key=***\n"
                                     "log.file_size=4k\n";
  // More lines follow as the settings are applied, so only the start is compared.
  EXPECT_EQ(err.substr(0, expected_start.size()), expected_start);
  // The suffix k multiplies by 1024: 4 * 1024 = 4096.
  EXPECT_NE(err.find("log2_ioctl log.file_size=4096\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << "the log file key must not be shown";
  EXPECT_EQ(err.find("log.file_mode"), std::string::npos);
  EXPECT_EQ(threshold(ctxs_.back()), LOG2_INFO);
}

TEST_F(LogIni, DebugKeyTurnsTheTraceOnForTheRest) {
  std::string err = init_stderr("ini_str", "[log]\ndebug=1\nfile_size=1M\n");
  // The keys are traced before the switch is read; what is applied after
  // it is traced.
  EXPECT_EQ(err.find("log.debug="), std::string::npos);
  // 1M is 1024 * 1024 = 1048576. This is the whole output, so the configuration text was not
  // echoed either.
  EXPECT_EQ(err, "log2_ioctl log.file_size=1048576\n");
  EXPECT_TRUE(log2_self_trace());
  // The debug key switched the trace on for the process; left on, it would spoil the next check,
  // where "yes" must not count as on.
  log2_set_self_trace(false);
  EXPECT_EQ(init_stderr("ini_str", "[log]\ndebug=yes\n"), "");
  EXPECT_FALSE(log2_self_trace());
}

TEST_F(LogIni, FileSizeBelowMinimumIsRejectedWithAWarning) {
  log2_set_self_trace(true);
  // The warning goes through the new context, whose console is still on.
  std::string err = init_stderr("ini_str", "[log]\nfile_size=1000\n");
  // The newline right after 1000 matters: the warning also contains "file_size=1000", but followed
  // by a blank.
  EXPECT_EQ(err.find("log2_ioctl log.file_size=1000\n"), std::string::npos) << err;
  EXPECT_NE(err.find("log2_ioctl log.file_size=1000 (must>=2048 error)\n"), std::string::npos) << err;
  // 2k is exactly the minimum of 2048 and is accepted.
  err = init_stderr("ini_str", "[log]\nfile_size=2k\n");
  EXPECT_NE(err.find("log2_ioctl log.file_size=2048\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("must>="), std::string::npos) << err;
}

TEST_F(LogIni, UnknownFileModeIsTraced) {
  log2_set_self_trace(true);
  std::string err = init_stderr("ini_str", "[log]\nfile_mode=x\n");
  EXPECT_NE(err.find("mode x err\n"), std::string::npos) << err;
  err = init_stderr("ini_str", "[log]\nfile_mode=a\n");
  // A known mode must leave no line ending in "err".
  EXPECT_EQ(err.find("err\n"), std::string::npos) << err;
}

}  // namespace
