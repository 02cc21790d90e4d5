// The endpoint adapter's remote branch against a real vozo on 127.0.0.1:
// the reconnect rule (which codes reconnect, one reconnect and one repeat
// after the daemon came back), writes into the daemon's temporary until the
// commit, interrupting a blocked read, a silent daemon ending as a
// time-out, the batch commands without a remote form, the reader's
// create-root and its maximum wait.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/log_capture.h"
#include "e2e/e2e_tree.h"
#include "e2e/vozo_util.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint.h"
#include "libcdir/endpoint_bfile.h"
#include "libcdir/endpoint_mfile.h"
#include "libcdir/endpoint_rdir.h"
#include "libcdir/endpoint_reconnect.h"
#include "libcdir/exit_code.h"
#include "libpal/basic/clock.h"
#include "librdir/mfile.h"

namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

// Runs the adapter's file, batch and directory handles against a real daemon process that the
// tests stop, restart on the same port or pause. A test points one side of the shared context at
// the daemon's URL, opens a handle on that side, disturbs the daemon and makes one call. The
// outcome is read from the return value, the captured log and the context, where last_verr holds
// the error and error_stop tells whether the run must end. Handles are locals of the test, so they
// close before the fixture destroys the context and the daemon. The helper here ends a path with
// two NUL bytes.
std::string zz(const std::string& path) { return path + std::string(2, '\0'); }

class RemoteAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    vozo_cli_init();
    ctx_.err = &err_;
    ctx_.max_read_timeout = 5000;
    ctx_.reconnect_ms = 1000;  // a daemon that stays away is given up on soon
    ctx_.start_ms = os_clock_ms();
    start(0);
  }

  void start(int port) {
    // The old process has to be gone before the new one starts, or a restart on the same port
    // could not bind it.
    vozo_.reset();
    vozo_ = std::make_unique<e2e::Vozo>(std::vector<std::string>{
        "root=" + root_.path(), "users=" + users_, "login_delay_ms=0", "port=" + std::to_string(port)});
    // With port 0 the real number is known only after the start; url() depends on it.
    port_ = vozo_->port();
  }

  std::string url(const std::string& path) const {
    return "qvp://alice:pw@127.0.0.1:" + std::to_string(port_) + path;
  }

  // Sets up `side` for the remote `path` with connections that wait
  // `read_timeout` seconds for a reply.
  void setup(cdir_side* side, const std::string& path, uint32_t read_timeout = 5) {
    ASSERT_EQ(url_init_and_get_info(&ctx_, side, url(path).c_str(), read_timeout, &err_), 0) << errp_str(&err_);
    ASSERT_EQ(side->is_local, 0);
  }

  TempDir root_, etc_;
  std::string users_ = etc_.write("users.ini", "[alice]\npasswd=pw\n", 0600);
  std::unique_ptr<e2e::Vozo> vozo_;
  int port_ = 0;
  errp err_;
  libcdir_ctx ctx_;
};

TEST(ReconnectRule, OnlyBrokenOrSilentConnectionsReconnect) {
  // A result of 0 lets the caller reconnect, and -1 hands the error on. The accepted codes are no
  // open range: -454 reconnects but -455 does not.
  const struct {
    int32_t code;
    int want;
  } cases[] = {{-40, 0},    {-400, 0},   {-452, 0}, {-453, 0},  {-454, 0},
               {-466, 0},   {-102, -1},  {-70, -1}, {-1, -1},   {-455, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A client that never connected is enough, because the decision rests on its stored error
    // alone.
    vozo_cli cli;
    ERRP_SET(&cli.err, c.code, "x");
    errp e;
    EXPECT_EQ(vozo_check_set_error(&cli, &e), c.want);
    if (c.want != 0) {
      EXPECT_EQ(e.code, c.code);  // the failure stays the caller's
    }
  }
}

TEST_F(RemoteAdapter, OpenAfterTheDaemonCameBackReconnectsOnceAndRepeats) {
  e2e::write_file(root_.path() + "/data", "payload");
  setup(&ctx_.src, "/");
  std::unique_ptr<vbfile, void (*)(vbfile*)> h(vbfile_init_side(&ctx_, &ctx_.src, &err_), vbfile_exit);
  ASSERT_NE(h, nullptr) << errp_str(&err_);
  vozo_->stop();
  // The same port is required: the side keeps the URL it was set up with, and the open handle
  // still holds a connection to the ended process.
  start(port_);
  // Capturing starts after the restart, so the counts below belong to the one open call.
  log_capture logs;
  ASSERT_EQ(vbfile_open_read(h.get(), zz("/data").c_str()), 0) << errp_str(&h->err);
  char buf[16] = {};
  // Sixteen bytes are asked for and the file has seven; the zeroed buffer ends the string for the
  // comparison.
  EXPECT_EQ(vbfile_pread(h.get(), buf, sizeof buf, 0), 7);
  EXPECT_STREQ(buf, "payload");
  EXPECT_EQ(logs.count("need reconnect!!"), 1) << logs.joined();
  EXPECT_EQ(logs.count("vozo_cli_reconnect ok"), 1);
  EXPECT_TRUE(logs.has("open=[/data] eno=")) << logs.joined();
  // A failure cured by the reconnect must not be recorded as an error of the run.
  EXPECT_EQ(ctx_.last_verr.load(), 0);
}

TEST_F(RemoteAdapter, AMissingFileDoesNotReconnect) {
  setup(&ctx_.src, "/");
  std::unique_ptr<vbfile, void (*)(vbfile*)> h(vbfile_init_side(&ctx_, &ctx_.src, &err_), vbfile_exit);
  ASSERT_NE(h, nullptr);
  // The client's address is kept to show below that the same object is still in use and was not
  // replaced.
  const vozo_cli* before = h->remote.get();
  log_capture logs;
  EXPECT_EQ(vbfile_open_read(h.get(), zz("/absent").c_str()), -1);
  EXPECT_EQ(h->err.code, VERR_FILE_NOT_FOUND);
  EXPECT_EQ(ctx_.last_verr.load(), VERR_FILE_NOT_FOUND);
  EXPECT_FALSE(logs.has("need reconnect!!"));
  EXPECT_EQ(h->remote.get(), before);
}

TEST_F(RemoteAdapter, NewContentStaysInTheDaemonsTemporaryUntilTheCommit) {
  const std::string file = root_.path() + "/f";
  e2e::write_file(file, "old content");
  setup(&ctx_.dst, "/");
  std::unique_ptr<vbfile, void (*)(vbfile*)> h(vbfile_init_side(&ctx_, &ctx_.dst, &err_), vbfile_exit);
  ASSERT_NE(h, nullptr);
  // Dropped: a close without a commit leaves the file as it was.
  ASSERT_EQ(vbfile_open_write_tmp(h.get(), "/f", false), 0) << errp_str(&h->err);
  ASSERT_EQ(vbfile_pwrite(h.get(), "NEW", 3, 0), 3);
  EXPECT_EQ(e2e::read_file(file), "old content");
  // Closing with nullptr drops the temporary and still counts as success.
  EXPECT_EQ(vbfile_close(h.get(), nullptr), 0);
  EXPECT_EQ(e2e::read_file(file), "old content");
  // Committed: content and metadata arrive together.
  ASSERT_EQ(vbfile_open_write_tmp(h.get(), "/f", false), 0);
  ASSERT_EQ(vbfile_pwrite(h.get(), "NEW", 3, 0), 3);
  EXPECT_EQ(e2e::read_file(file), "old content");
  os_stat_attr attr;
  attr.type = OS_TYPE_FILE;
  attr.mode = S_IFREG | 0640;
  attr.uid = 0;
  attr.gid = 0;
  attr.atime = 1500000000;
  attr.mtime = 1500000000;
  // The commit both replaces the content and applies the attributes, so mode and time are checked
  // right after it.
  ASSERT_EQ(vbfile_commit(h.get(), attr), 0) << errp_str(&h->err);
  EXPECT_EQ(e2e::read_file(file), "NEW");
  struct stat sb {};
  ASSERT_EQ(stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mtime, 1500000000);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  // No temporary is left beside it.
  int entries = 0;
  // Counts everything in the root except "f" itself.
  for (const auto& e : fs::directory_iterator(root_.path())) entries += e.path().filename() == "f" ? 0 : 1;
  EXPECT_EQ(entries, 0);
}

TEST_F(RemoteAdapter, InterruptEndsABlockedReadWithinASecond) {
  e2e::write_file(root_.path() + "/data", std::string(100000, 'x'));
  // Sixty seconds keep the read timeout far beyond the limit checked below, so only the interrupt
  // can end the read in time.
  setup(&ctx_.src, "/", 60);
  std::unique_ptr<vbfile, void (*)(vbfile*)> h(vbfile_init_side(&ctx_, &ctx_.src, &err_), vbfile_exit);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(vbfile_open_read(h.get(), zz("/data").c_str()), 0);
  // The pause comes after the open, which needs an answer, and before the read, which must not get
  // one.
  vozo_->child().pause();  // the daemon stops answering
  std::thread stopper([&] {
    os_sleep_ms(300);
    vbfile_interrupt(h.get());
  });
  std::vector<char> buf(100000);
  const int64_t t0 = os_clock_ms();
  EXPECT_EQ(vbfile_pread(h.get(), buf.data(), static_cast<int64_t>(buf.size()), 0), -1);
  const int64_t took = os_clock_ms() - t0;
  // The thread uses the handle by reference and has to finish before the handle is destroyed.
  stopper.join();
  vozo_->child().signal(SIGCONT);
  EXPECT_LT(took, 1300);  // 300 ms until the interrupt, then less than a second
  EXPECT_EQ(ctx_.last_verr.load(), 0);  // a stop is no error
  EXPECT_EQ(ctx_.error_stop.load(), 0u);
}

TEST_F(RemoteAdapter, ADaemonThatStaysAwayEndsTheRunAsATimeOut) {
  e2e::write_file(root_.path() + "/data", "x");
  setup(&ctx_.src, "/", 1);
  std::unique_ptr<vbfile, void (*)(vbfile*)> h(vbfile_init_side(&ctx_, &ctx_.src, &err_), vbfile_exit);
  ASSERT_NE(h, nullptr);
  // A paused process keeps its listening socket, so the kernel can still accept the reconnect; the
  // login then waits for a reply that does not come.
  vozo_->child().pause();
  const int64_t t0 = os_clock_ms();
  EXPECT_EQ(vbfile_open_read(h.get(), zz("/data").c_str()), -1);
  const int64_t took = os_clock_ms() - t0;
  vozo_->child().signal(SIGCONT);
  // One wait for the answer, one for the reconnect's login: both time out.
  EXPECT_LT(took, 15000);
  EXPECT_EQ(ctx_.last_verr.load(), VERR_TIMEOUT);
  EXPECT_EQ(ctx_.error_stop.load(), 1u);
  // The stored error must also map to the time-out exit status.
  EXPECT_EQ(libcdir_verr_2_eno(ctx_.last_verr.load()), LIBCDIR_ENO_TIMEOUT);
}

TEST_F(RemoteAdapter, DirectoryDeletionsHaveNoRemoteFormAndSendNothing) {
  setup(&ctx_.dst, "/");
  mfile_opt opt;
  opt.errp = &err_;
  std::unique_ptr<vmfile, void (*)(vmfile*)> h(vmfile_open(&ctx_, &ctx_.dst, opt), vmfile_close);
  ASSERT_NE(h, nullptr) << errp_str(&err_);
  for (int cmd : {MFILE_DEL_DIR_LIST, MFILE_DEL_DIR_DIRS}) {
    SCOPED_TRACE(cmd);
    log_capture logs;
    fs::create_directory(root_.path() + "/keep");
    EXPECT_EQ(vmfile_call_cmd(h.get(), cmd, "/", "keep\n", 4096), -1);
    EXPECT_TRUE(logs.has("invaild type=" + std::to_string(cmd))) << logs.joined();
    EXPECT_TRUE(fs::exists(root_.path() + "/keep"));
  }
  // The connection is still in step: a real command goes through.
  e2e::write_file(root_.path() + "/gone", "a");
  ASSERT_EQ(vmfile_call_cmd(h.get(), MFILE_DEL_FILE_LIST, "/", "gone\n", 4096), 0);
  std::vector<char> buf(4096);
  ASSERT_GT(vmfile_list_ret(h.get(), buf.data(), static_cast<uint32_t>(buf.size()), "mfile_del_file_list"), 0);
  EXPECT_EQ(std::string(buf.data(), 2), "0\t");
  EXPECT_FALSE(fs::exists(root_.path() + "/gone"));
}

TEST_F(RemoteAdapter, ReaderCreatesAMissingRootWithItsParents) {
  setup(&ctx_.dst, "/x/y/z");
  // Setup succeeds on a missing root and only notes it; the reader opened with true creates it and
  // clears the note.
  ASSERT_EQ(ctx_.dst.not_exist, 1);
  rdir_opt opt;
  opt.timeout = 200;
  opt.errp = &err_;
  std::unique_ptr<vrdir, void (*)(vrdir*)> h(vrdir_open(&ctx_, &ctx_.dst, opt, true), vrdir_close);
  ASSERT_NE(h, nullptr) << errp_str(&err_);
  EXPECT_TRUE(fs::is_directory(root_.path() + "/x/y/z"));
  EXPECT_EQ(ctx_.dst.not_exist, 0);
  EXPECT_EQ(ctx_.dst.cli, nullptr);  // the set-up context went to the reader
}

TEST_F(RemoteAdapter, ReaderThatGetsNothingEndsAfterTheMaximumWait) {
  setup(&ctx_.src, "/");
  rdir_opt opt;
  opt.timeout = 100;
  opt.errp = &err_;
  std::unique_ptr<vrdir, void (*)(vrdir*)> h(vrdir_open(&ctx_, &ctx_.src, opt, false), vrdir_close);
  ASSERT_NE(h, nullptr) << errp_str(&err_);
  std::vector<char> buf(65536);
  int ends = 0;
  // The end records may arrive in one answer or in several, so carriage returns are counted over
  // all reads.
  while (ends < 2) {  // the empty root's listing: both end records
    const int n = vrdir_read_item_list(h.get(), buf.data(), static_cast<uint32_t>(buf.size()));
    ASSERT_GT(n, 0);
    ends += static_cast<int>(std::count(buf.data(), buf.data() + n, '\r'));
  }
  // Lowered only after the listing is drained, so that the wait measured below begins with nothing
  // left to deliver.
  ctx_.max_read_timeout = 2500;
  log_capture logs;
  const int64_t t0 = os_clock_ms();
  EXPECT_EQ(vrdir_read_item_list(h.get(), buf.data(), static_cast<uint32_t>(buf.size())), -1);
  const int64_t took = os_clock_ms() - t0;
  EXPECT_GE(took, 2500);
  // The upper bound leaves room for the wait between two empty answers, which can carry the call
  // past 2500 ms.
  EXPECT_LT(took, 4500);
  EXPECT_EQ(ctx_.last_verr.load(), VERR_TIMEOUT);
  EXPECT_TRUE(logs.has("read_timeout max_read_timeout=2500"));
  // Between empty answers it waits about a second: a handful of requests.
  EXPECT_EQ(ctx_.error_stop.load(), 1u);
}

TEST_F(RemoteAdapter, AReaderWhoseDaemonIsGoneFailsWithoutReconnectingForever) {
  setup(&ctx_.src, "/");
  rdir_opt opt;
  opt.timeout = 100;
  opt.errp = &err_;
  std::unique_ptr<vrdir, void (*)(vrdir*)> h(vrdir_open(&ctx_, &ctx_.src, opt, false), vrdir_close);
  ASSERT_NE(h, nullptr) << errp_str(&err_);
  vozo_->stop();
  log_capture logs;
  std::vector<char> buf(4096);
  // The request goes out without waiting for its answer (unless the send
  // already finds the connection gone: then it reconnects once, and
  // fails); the read that waits for the answers fails.
  if (vrdir_vozo_cli_rdir_enum(h.get(), "/") == 0) {
    EXPECT_EQ(vrdir_read_item_list(h.get(), buf.data(), static_cast<uint32_t>(buf.size())), -1);
  } else {
    EXPECT_EQ(logs.count("need reconnect!!"), 1);
    EXPECT_EQ(logs.count("vozo_cli_connect failed"), 1);
  }
  // Without a context every later call fails at once.
  EXPECT_EQ(vrdir_read_item_list(h.get(), buf.data(), static_cast<uint32_t>(buf.size())), -1);
  EXPECT_NE(ctx_.last_verr.load(), 0);
}

}  // namespace
