// Opening the engine on real temporary trees: every check made before the
// run starts and the error context it leaves for the front end, the exit
// status of a failed open, and the signal callback.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../e2e/e2e_tree.h"
#include "libcdir/exit_code.h"
#include "libcdir/libcdir.h"
#include "libcdir/stop_cb.h"

namespace {

using e2e::TempDir;
namespace fs = std::filesystem;

// An empty `out` leaves `o_url` unset instead of setting it to an empty string, so a test of an
// empty destination must fill the parameters itself. The list output "none" keeps listings out of
// the test log.
libcdir_param run_param(const char* mode, const std::string& in, const std::string& out = "") {
  libcdir_param p;
  libcdir_param_init(&p);
  EXPECT_EQ(libcdir_set_param_mode(&p, mode), 0);
  p.i_url = in;
  if (!out.empty()) p.o_url = out;
  p.olist = "none";
  return p;
}

// Opens, expecting a failure with `code` and `msg`.
void expect_open_fails(libcdir_param& p, int32_t code, const std::string& msg) {
  libcdir_ctx* ctx = libcdir_open(&p);
  EXPECT_EQ(ctx, nullptr);
  // A context that opens against expectation is still closed, so one failed check does not leave
  // an engine behind for the next case.
  if (ctx != nullptr) libcdir_close(ctx);
  // The error context lives in the parameters, which is why `p` is taken by reference and read
  // after the open.
  EXPECT_EQ(p.errp.code, code);
  EXPECT_EQ(std::string(errp_str(&p.errp)), msg);
}

// Each test gets its own source tree, a directory with one file `f` and an empty subdirectory
// `sub`. The destination is left for the test to name.
class EngineOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_.path() + "/src";
    fs::create_directories(src_ + "/sub");
    e2e::write_file(src_ + "/f", "data\n");
  }
  TempDir dir_;
  std::string src_;
};

TEST_F(EngineOpen, SameSourceAndDestinationFails) {
  for (const char* mode : {"cp", "sync"}) {
    SCOPED_TRACE(mode);
    libcdir_param p = run_param(mode, src_, src_);
    expect_open_fails(p, -1, "The source url and destination url cannot be the same");
    // The open reports -1 in the error context, and the status function turns that into process
    // exit status 1.
    EXPECT_EQ(libcdir_open_fail_status(p.errp.code), 1);
  }
}

// An empty endpoint (an unset shell variable) never stands for the working
// directory, and no side may be the other one seen again through a link,
// "..", a nested path or a single file's own name. Whatever is refused,
// nothing is written: the working directory keeps its one file and the
// source tree stays as it was.
TEST_F(EngineOpen, EndpointsThatAreNoDistinctTreeAreRefused) {
  fs::create_symlink(src_, dir_.path() + "/link");
  const std::string same = "The source url and destination url cannot be the same";
  // For both endpoints `nullopt` means never given and an empty string means given but empty. The
  // engine words the two differently: "missing if=" against "empty if=".
  struct Case {
    const char* mode;
    std::optional<std::string> in;
    std::optional<std::string> out;
    std::string msg;  // the start of the reason
  };
  // Some reasons are cut short on purpose, since the comparison below stops at the length of
  // `msg`. The `/link/.` case, for example, checks the common sentence and not the two paths
  // printed after it.
  const std::vector<Case> cases{
      {"sync", src_, "", "empty of=: the destination must be a path or URL"},
      {"cp", "", dir_.path() + "/out", "empty if=: the source must be a path or URL"},
      {"ls", "", std::nullopt, "empty if=: the source must be a path or URL"},
      {"ls", std::nullopt, std::nullopt, "missing if=: the source is required"},
      {"cp", src_, std::nullopt, "missing of=: copy and sync need a destination"},
      {"sync", src_, src_ + "/", same + ": [" + src_ + "] and [" + src_ + "/]"},
      {"cp", src_, dir_.path() + "/link/.", same},
      {"sync", src_, src_ + "/inner", "the destination [" + src_ + "/inner] is inside the source"},
      {"cp", src_, dir_.path() + "/link/sub/x", "the destination [" + dir_.path() + "/link/sub/x] is inside"},
      {"sync", src_, src_ + "/../src/new/deeper", "the destination [" + src_ + "/../src/new/deeper] is inside"},
      {"sync", src_ + "/sub", src_, "the source [" + src_ + "/sub] is inside the destination [" + src_ + "]"},
      {"sync", src_ + "/sub", dir_.path() + "/link", "the source [" + src_ + "/sub] is inside"},
      {"cp", src_ + "/f", src_, same},             // the file would be written over itself
      {"sync", src_ + "/f", src_ + "/f/", same},
  };
  const std::string work = dir_.path() + "/work";
  fs::create_directories(work);
  e2e::write_file(work + "/keep", "k");
  // Restores the working directory on every way out of the test, including the early return of a
  // failed ASSERT. The old path is stored when the guard is constructed, so the guard has to exist
  // before the directory is changed. The fixture's `dir_` outlives it, so the process has left the
  // temporary tree before `dir_` is destroyed.
  struct cwd_guard {
    fs::path was = fs::current_path();
    ~cwd_guard() { fs::current_path(was); }
  } in_work;
  fs::current_path(work);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " if=" + c.in.value_or("(none)") + " of=" + c.out.value_or("(none)"));
    libcdir_param p;
    libcdir_param_init(&p);
    ASSERT_EQ(libcdir_set_param_mode(&p, c.mode), 0);
    // Both optionals are assigned as they are, which lets an empty string reach the engine;
    // `run_param` would drop an empty destination.
    p.i_url = c.in;
    p.o_url = c.out;
    p.olist = "none";
    libcdir_ctx* ctx = libcdir_open(&p);
    EXPECT_EQ(ctx, nullptr);
    if (ctx != nullptr) {
      // If a case is wrongly accepted, the run is waited for first, so the file checks below look
      // at its finished result.
      libcdir_wait_stop(ctx);
      libcdir_close(ctx);
    }
    // Compares just the first `msg.size()` characters. A reason shorter than `msg` still fails,
    // because `substr` then returns the shorter text.
    EXPECT_EQ(std::string(errp_str(&p.errp)).substr(0, c.msg.size()), c.msg) << errp_str(&p.errp);
    EXPECT_EQ(libcdir_open_fail_status(p.errp.code), 1);
    EXPECT_TRUE(fs::exists(work + "/keep"));
    // Counts the direct entries of the working directory: exactly one means that nothing was
    // created beside `keep`.
    EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
    // These are the places the nested destinations would have appeared. The path through the link,
    // `/link/sub/x`, would show up as `sub/x` in the source.
    EXPECT_FALSE(fs::exists(src_ + "/inner") || fs::exists(src_ + "/new") || fs::exists(src_ + "/sub/x"));
    EXPECT_TRUE(fs::exists(src_ + "/sub") && fs::exists(src_ + "/f"));
  }
}

// A nested side that the filter leaves out is never entered: the run goes.
TEST_F(EngineOpen, NestedDestinationLeftOutByTheFilterIsAccepted) {
  for (const char* mode : {"cp", "sync"}) {
    SCOPED_TRACE(mode);
    // The destination lies two levels inside the source, and `backup` does not exist when the
    // engine opens.
    libcdir_param p = run_param(mode, src_, src_ + "/backup/now");
    ASSERT_EQ(libcdir_set_filter(&p, "-/backup/"), 0);
    libcdir_ctx* ctx = libcdir_open(&p);
    ASSERT_NE(ctx, nullptr) << errp_str(&p.errp);
    EXPECT_EQ(libcdir_wait_stop(ctx), 0);
    libcdir_close(ctx);
    EXPECT_TRUE(fs::exists(src_ + "/backup/now/f"));
    // A walk that entered `backup` would copy the destination into itself and leave
    // `backup/now/backup` behind.
    EXPECT_FALSE(fs::exists(src_ + "/backup/now/backup"));
  }
}

TEST_F(EngineOpen, MissingSourceIsNotFoundWithExitStatusThree) {
  struct Case {
    const char* mode;
    std::string in;
  };
  // The last case also lacks the parent directory, so the system may report a missing path instead
  // of a missing file.
  const std::vector<Case> cases{
      {"ls", dir_.path() + "/none"},
      {"cp", dir_.path() + "/none"},
      {"sync", dir_.path() + "/none/deeper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    libcdir_param p = run_param(c.mode, c.in, dir_.path() + "/out");
    libcdir_ctx* ctx = libcdir_open(&p);
    EXPECT_EQ(ctx, nullptr);
    // Either code is accepted for each case, and the message check allows both wordings in the
    // same way. The exit status must be 3 whichever one comes.
    EXPECT_TRUE(p.errp.code == -102 || p.errp.code == -103) << p.errp.code;
    std::string msg = errp_str(&p.errp);
    EXPECT_TRUE(msg == c.in + ": File not found." || msg == c.in + ": Path not found.") << msg;
    EXPECT_EQ(libcdir_open_fail_status(p.errp.code), 3);
  }
  // One check after the loop is enough, since the cases share the same destination.
  EXPECT_FALSE(fs::exists(dir_.path() + "/out"));
}

TEST_F(EngineOpen, SyncBlockSizeMustDivideTheCopyBlockSize) {
  libcdir_param p = run_param("sync", src_, dir_.path() + "/out");
  // `sync_bs` keeps its default, 65536 according to the message. 100000 is 65536 + 34464, so it is
  // no multiple.
  p.bs = 100000;
  expect_open_fails(p, -1, "sync_bs=65536 bs/hash_bs Must be a multiple");
  // Starting from fresh parameters drops both the bad block size and the error left by the failed
  // open.
  p = run_param("sync", src_, dir_.path() + "/out");
  p.sync_bs = 0;
  expect_open_fails(p, -1, "sync_bs must > 0");
  // 2 MiB over 64 KiB passes the check.
  p = run_param("sync", src_, dir_.path() + "/out");
  // 2097152 / 65536 = 32 with no remainder. An open that fails for another reason is tolerated;
  // the test just rules out the complaint about the multiple.
  p.bs = 2 * 1024 * 1024;
  libcdir_ctx* ctx = libcdir_open(&p);
  if (ctx != nullptr) {
    libcdir_wait_stop(ctx);
    libcdir_close(ctx);
  } else {
    EXPECT_EQ(std::string(errp_str(&p.errp)).find("Must be a multiple"), std::string::npos) << errp_str(&p.errp);
  }
}

TEST_F(EngineOpen, BlockSizeOutOfRangeFailsBeforeAnyAllocation) {
  // The upper limit in the message is the largest `int32_t`, so the bad values are zero and the
  // negatives: both sides of the lower edge and the far extreme.
  for (int32_t bs : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(bs);
    libcdir_param p = run_param("ls", src_);
    p.bs = bs;
    expect_open_fails(p, -2, "invalid bs: the block size must be 1 to 2147483647 bytes");
  }
}

TEST_F(EngineOpen, DestinationThatIsAFileFails) {
  e2e::write_file(dir_.path() + "/plain", "x");
  for (const char* mode : {"cp", "sync"}) {
    SCOPED_TRACE(mode);
    libcdir_param p = run_param(mode, src_, dir_.path() + "/plain");
    // The source is a directory, so a plain file cannot take its place in either mode.
    expect_open_fails(p, -1, "out_dir [" + dir_.path() + "/plain] is_file");
  }
}

TEST_F(EngineOpen, ListOfASingleFileIsNotSupported) {
  libcdir_param p = run_param("ls", src_ + "/f");
  expect_open_fails(p, -1, "Mode=2 not supported");
}

TEST_F(EngineOpen, UnknownDefaultOwnerOfTheDestinationFails) {
  libcdir_param p = run_param("cp", src_, dir_.path() + "/out");
  // Setting the name succeeds although no such user exists; the lookup happens at the open, which
  // is where the failure shows.
  ASSERT_EQ(libcdir_set_param_kv(&p, "user_name=no_such_user_zq"), 0);
  expect_open_fails(p, -1, "uid name=[no_such_user_zq] not exist");
  // Fresh parameters again, or the unknown user would still be set when the group is tested.
  p = run_param("cp", src_, dir_.path() + "/out");
  ASSERT_EQ(libcdir_set_param_kv(&p, "group_name=no_such_group_zq"), 0);
  expect_open_fails(p, -1, "gid name=[no_such_group_zq] not exist");
}

TEST_F(EngineOpen, ARemoteEndpointWithoutADaemonFailsToConnect) {
  // Every mode connects to a remote side; nothing listens on port 1.
  for (const char* mode : {"ls", "cp"}) {
    SCOPED_TRACE(mode);
    libcdir_param p = run_param(mode, "qvp://u:p@127.0.0.1:1/x", dir_.path() + "/out");
    // The message names host and port but leaves out the user and password given in the URL.
    expect_open_fails(p, -461, "127.0.0.1:1: connection refused");
  }
}

TEST_F(EngineOpen, BothSidesShareTheFilterPatterns) {
  libcdir_param p = run_param("ls", src_);
  ASSERT_EQ(libcdir_set_filter(&p, "*.log,-/tmp/"), 0);
  libcdir_ctx* ctx = libcdir_open(&p);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(p.o_enum.include, "*/*.log");
  EXPECT_EQ(p.o_enum.dir_exclude, "/tmp/*");
  EXPECT_EQ(libcdir_wait_stop(ctx), 0);
  EXPECT_EQ(libcdir_close(ctx), 0);
}

TEST(StopCallback, HandlesTheStopSignalsOnly) {
  // With no context registered there is nothing to stop, yet the callback must still accept the
  // stop signals.
  libcdir_sig_set_ctx(nullptr);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM}) EXPECT_EQ(libcdir_sig_cb(sig), 0);
  // The callback is called directly and no signal is raised, so even SIGSEGV and SIGABRT can be
  // tried without ending the test process.
  for (int sig : {SIGHUP, SIGSEGV, SIGUSR1, SIGABRT}) EXPECT_EQ(libcdir_sig_cb(sig), -1);
  EXPECT_EQ(libcdir_stop(nullptr), 0);
}

}  // namespace
