// Runs of the engine on real temporary trees: the exit status of every way
// a run can end (clean, failed entries, user stop, error stops of each
// stopping category), the console summary, the list output, and a stop
// request from another thread during the walk of a large tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/e2e_tree.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/exit_code.h"
#include "libcdir/libcdir.h"
#include "liblog/log2.h"
#include "libpal/basic/clock.h"

namespace {

using e2e::TempDir;
namespace fs = std::filesystem;

// The stream iterators keep white space and line ends as they are. A file that cannot be opened
// reads as an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard error of the process collected in a file while alive, with the
// log quiet so that only the program's own console output is seen.
class StderrCapture {
 public:
  // Members are initialised in the order of their declaration, so descriptor 2 is duplicated and
  // the log level read before the body changes either of them.
  StderrCapture() : file_(tmpfile()), saved_(dup(2)), level_(log2_get_level(nullptr)) {
    log2_set_level(nullptr, LOG2_CRIT);
    fflush(stderr);
    // The redirection works on the descriptor, so output that bypasses stdio lands in the file
    // too. The flush before it sends older buffered text to the original target.
    dup2(fileno(file_), 2);
  }
  // Also puts standard error back when an ASSERT leaves the scope before text() was called. After
  // text() the restore does nothing.
  ~StderrCapture() {
    restore();
    fclose(file_);
  }
  // Ends the capture: output written after this call goes to the real standard error again. At
  // most 65536 bytes are returned.
  std::string text() {
    restore();
    std::string s(1 << 16, '\0');
    // Descriptor 2 shared its file offset with file_, so without the rewind the read would start
    // where the captured output ended.
    rewind(file_);
    s.resize(fread(s.data(), 1, s.size(), file_));
    return s;
  }

 private:
  // May be called repeatedly, since saved_ becomes -1 once the descriptor is back.
  void restore() {
    if (saved_ < 0) return;
    log2_set_level(nullptr, level_);
    // Must come before dup2, or text still buffered would miss the file and appear on the real
    // standard error.
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_;
  int level_;
};

class EngineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/tree";
    fs::create_directories(root_ + "/a/b");
    e2e::write_file(root_ + "/a/f1", "one\n");
    e2e::write_file(root_ + "/a/b/f2", "two two\n");
    e2e::write_file(root_ + "/top", "t\n");
    // The list lies beside the tree and not in it, so the walk cannot count its own output.
    list_ = dir_.path() + "/list.txt";
  }
  libcdir_param param(uint32_t trace = 0) {
    libcdir_param p;
    libcdir_param_init(&p);
    EXPECT_EQ(libcdir_set_param_mode(&p, "ls"), 0);
    p.i_url = root_;
    p.olist = list_;
    p.trace = trace;
    // The console mode is switched on only together with trace flags, so the default parameters
    // keep the run quiet.
    p.ui_mode = trace != 0 ? 1 : 0;
    return p;
  }
  TempDir dir_;
  std::string root_;
  std::string list_;
};

TEST_F(EngineRun, CleanListEndsWithZeroAndWritesTheList) {
  libcdir_param p = param();
  libcdir_ctx* ctx = libcdir_open(&p);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(libcdir_wait_stop(ctx), 0);
  EXPECT_EQ(ctx->stat.group[CDIR_STAT_PLAIN].enum_count, 3);
  // The sizes are those of "one\n", "two two\n" and "t\n", 14 bytes in all.
  EXPECT_EQ(ctx->stat.group[CDIR_STAT_PLAIN].enum_size, 4 + 8 + 2);
  // Counts "a" and "a/b"; the root itself is not included.
  EXPECT_EQ(ctx->stat.enum_dir_count, 2);
  libcdir_close(ctx);
  // The whole text is compared, so the order counts: the entries of the root come first, then
  // those of "a", then those of "a/b". Directories end in a slash and precede the files beside
  // them.
  EXPECT_EQ(read_all(list_), root_ + "/a/\n" + root_ + "/top\n" + root_ + "/a/b/\n" + root_ + "/a/f1\n" + root_ +
                                 "/a/b/f2\n");
}

TEST_F(EngineRun, ExitStatusOfEveryEnding) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*act)(libcdir_ctx*);
    int status;
  };
  const std::vector<Case> cases{
      {"clean", [](libcdir_ctx*) {}, 0},
      {"failed entries", [](libcdir_ctx* c) { c->stat.open_dir_fail_count += 1; }, 2},
      {"not found does not stop", [](libcdir_ctx* c) { cdir_verr_check(c, VERR_ACCESS_DENIED); }, 0},
      {"user stop", [](libcdir_ctx* c) { libcdir_stop(c); }, 7},
      {"user stop with failures",
       [](libcdir_ctx* c) {
         // This failure alone would give status 2, but the user stop outranks it and gives 7.
         c->stat.open_dir_fail_count += 1;
         libcdir_stop(c);
       },
       7},
      {"write protect", [](libcdir_ctx* c) { cdir_verr_check(c, VERR_WRITE_PROTECT); }, 4},
      {"disk full", [](libcdir_ctx* c) { cdir_verr_check(c, VERR_DISK_FULL); }, 5},
      {"device", [](libcdir_ctx* c) { cdir_verr_check(c, VERR_DEV_NOT_READY); }, 6},
      {"time-out", [](libcdir_ctx* c) { cdir_verr_check(c, VERR_TIMEOUT); }, 8},
      {"last category wins",
       [](libcdir_ctx* c) {
         cdir_verr_check(c, VERR_DISK_FULL);
         cdir_verr_check(c, VERR_TIMEOUT);
       },
       8},
      {"uncategorised error after the stop",
       [](libcdir_ctx* c) {
         cdir_verr_check(c, VERR_DISK_FULL);
         // This code has no exit category, so the 5 left by the full disk stays in place.
         cdir_verr_check(c, VERR_GENERAL_FAILURE);
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    libcdir_param p = param();
    // Each case gets its own context, since errors and stop requests recorded in one would change
    // the status of the next.
    libcdir_ctx* ctx = libcdir_open(&p);
    ASSERT_NE(ctx, nullptr);
    c.act(ctx);
    EXPECT_EQ(libcdir_wait_stop(ctx), c.status);
    libcdir_close(ctx);
  }
}

TEST_F(EngineRun, SummaryOnTheConsoleWithTheFlag) {
  auto run_with = [&](uint32_t trace) {
    libcdir_param p = param(trace);
    StderrCapture cap;
    libcdir_ctx* ctx = libcdir_open(&p);
    EXPECT_NE(ctx, nullptr);
    if (ctx == nullptr) return std::string();
    ctx->stat.open_dir_fail_count += 1;
    EXPECT_EQ(libcdir_wait_stop(ctx), 2);
    libcdir_close(ctx);
    return cap.text();
  };
  // The summary in words: what was listed, the failures, the time.
  std::string human = run_with(LIBCDIR_TRACE_SHOW_SUMMARY);
  EXPECT_TRUE(human.starts_with("listed     3 files, 14 in 2 directories\nfailed     1 entry\ntime       00:00.")) << human;
  EXPECT_EQ(human.find("enum_file_count"), std::string::npos) << human;

  std::string err = run_with(LIBCDIR_TRACE_COUNTERS);
  // Standard error is not a terminal here: plain text, no colour escapes.
  EXPECT_TRUE(err.starts_with("\nenum_file_count=3\n")) << err;
  EXPECT_NE(err.find("\nopen_dir_fail_count=1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\nlast_errno=2 err: completed with warnings\n"), std::string::npos) << err;
  EXPECT_EQ(err.find('\033'), std::string::npos) << err;

  // Without the flag nothing but the listing is written.
  libcdir_param p = param();
  {
    StderrCapture cap;
    libcdir_ctx* ctx = libcdir_open(&p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(libcdir_wait_stop(ctx), 0);
    libcdir_close(ctx);
    err = cap.text();
  }
  EXPECT_EQ(err.find("enum_file_count"), std::string::npos) << err;
}

TEST_F(EngineRun, ListOutputNoneWritesNothingAndSucceeds) {
  libcdir_param p = param();
  p.olist = "none";
  libcdir_ctx* ctx = libcdir_open(&p);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(libcdir_wait_stop(ctx), 0);
  EXPECT_EQ(ctx->stat.group[CDIR_STAT_PLAIN].enum_count, 3);  // the walk still counts
  libcdir_close(ctx);
}

// A listing that cannot be written anywhere is refused before the walk: it
// must not end as a success with the listing lost.
TEST_F(EngineRun, UnopenableListOutputFailsTheOpen) {
  for (const std::string& olist : {dir_.path() + "/no/such/dir/list", std::string()}) {
    SCOPED_TRACE(olist);
    libcdir_param p = param();
    p.olist = olist;
    libcdir_ctx* ctx = libcdir_open(&p);
    EXPECT_EQ(ctx, nullptr);
    if (ctx != nullptr) libcdir_close(ctx);
    const std::string msg = errp_str(&p.errp);
    EXPECT_NE(msg.find(olist.empty() ? "empty olist=" : "invalid olist=" + olist + ": "), std::string::npos) << msg;
    EXPECT_EQ(libcdir_open_fail_status(p.errp.code), 1);
  }
  EXPECT_FALSE(fs::exists(dir_.path() + "/no"));
}

TEST_F(EngineRun, StopFromAnotherThreadEndsALargeWalkWithSeven) {
  // Each round adds three directories, "dN", "x" and "y", so the walk has 900 of them plus "many",
  // "a" and "a/b".
  for (int i = 0; i < 300; ++i) {
    std::string d = root_ + "/many/d" + std::to_string(i);
    fs::create_directories(d + "/x/y");
    e2e::write_file(d + "/x/f", "f");
  }
  libcdir_param p = param();
  libcdir_ctx* ctx = libcdir_open(&p);
  ASSERT_NE(ctx, nullptr);
  // Waiting for 20 directories makes sure the stop arrives after the walk has begun but long
  // before its end.
  std::thread stopper([ctx] {
    while (ctx->stat.enum_dir_count.load() < 20) os_sleep_ms(1);
    libcdir_stop(ctx);
  });
  EXPECT_EQ(libcdir_wait_stop(ctx), 7);
  // The thread uses ctx, so it must have finished before the context is closed.
  stopper.join();
  // The walk ended early: not every directory was read.
  EXPECT_LT(ctx->stat.enum_dir_count.load(), 2 + 1 + 300 * 3);
  libcdir_close(ctx);
}

TEST_F(EngineRun, StatfsNeedsNoDestinationAndEndsWithZero) {
  // The fixture's param() is not used because it would set the list mode and an output file.
  libcdir_param p;
  libcdir_param_init(&p);
  ASSERT_EQ(libcdir_set_param_mode(&p, "statfs"), 0);
  p.i_url = dir_.path() + "/not/yet/there";  // the nearest existing ancestor's file system
  libcdir_ctx* ctx = libcdir_open(&p);
  ASSERT_NE(ctx, nullptr);
  // The totals are already filled in when the open returns, before anything waits for the run.
  EXPECT_GT(ctx->src.statfs.total_bytes, 0);
  EXPECT_EQ(libcdir_wait_stop(ctx), 0);
  libcdir_close(ctx);
}

}  // namespace
