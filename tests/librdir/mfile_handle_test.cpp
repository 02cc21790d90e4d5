// The batch handle: results arrive in order across many reads while the
// command thread is still producing them, replies without results time out,
// and close handles everything posted first.
#include <chrono>

#include "libpal/basic/clock.h"
#include "mfile_test_util.h"

TEST_F(MfileTest, ManyResultsArriveInOrderThroughSmallReads) {
  // 3000 files written, then read back with a read buffer that holds only a
  // few records at a time: any lost or reordered record shows.
  constexpr int kFiles = 3000;
  std::string list;
  std::string reads;
  std::string want;
  for (int i = 0; i < kFiles; ++i) {
    std::string data = "content-" + std::to_string(i);
    std::string line;
    ASSERT_EQ(libmfile_write_sprintf(&line, "f" + std::to_string(i), Attr(OS_TYPE_FILE, 0100644), data.data(),
                                     data.size()),
              0);
    list += line + "\n";
    reads += "f" + std::to_string(i) + "\t100\n";
    want += "0\t" + std::to_string(data.size()) + "\n";
  }
  bool ended = false;
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, dir_.string(), list, 64, &ended), want);
  EXPECT_TRUE(ended);
  auto recs = Records(Run(MFILE_READ_FILE_LIST, dir_.string(), reads, 100, &ended));
  EXPECT_TRUE(ended);
  ASSERT_EQ(recs.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(recs[i].data, "content-" + std::to_string(i)) << i;
  // The state turns to done right after the end record is queued.
  const int64_t deadline = os_clock_ms() + 5000;
  while (libmfile_state(h_) != MFILE_STATE_DONE && os_clock_ms() < deadline) os_sleep_ms(1);
  EXPECT_EQ(libmfile_state(h_), MFILE_STATE_DONE);
}

TEST_F(MfileTest, ReplyWithOnlyTheEndRecordTimesOut) {
  opt_.timeout = 300;
  Open(opt_);
  const int64_t start = os_clock_ms();
  bool ended = true;
  EXPECT_EQ(Run(MFILE_DEL_FILE_LIST, dir_.string(), "", 4096, &ended), "");
  EXPECT_FALSE(ended);
  EXPECT_GE(os_clock_ms() - start, 300);
  // An unknown command gives no reply at all, and the batch goes on working.
  EXPECT_EQ(Run(42, dir_.string(), "x\n", 4096, &ended), "");
  EXPECT_FALSE(ended);
  Write(dir_ / "a", "1");
  EXPECT_EQ(Run(MFILE_DEL_FILE_LIST, "a\n"), "0\t");
}

TEST_F(MfileTest, CloseRunsEveryPostedCommandFirst) {
  for (int i = 0; i < 20; ++i) Write(dir_ / ("f" + std::to_string(i)), "x");
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(libmfile_call_cmd(h_, MFILE_DEL_FILE_LIST, dir_.c_str(), ("f" + std::to_string(i) + "\n").c_str()), 0);
  libmfile_close(h_);
  h_ = nullptr;
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST(MfileNames, CommandNames) {
  EXPECT_STREQ(libmfile_cmd_name(MFILE_READ_FILE_LIST), "mfile_read_file_list");
  EXPECT_STREQ(libmfile_cmd_name(MFILE_CREATE_DIR_LIST), "mfile_create_dir_list.");
  EXPECT_STREQ(libmfile_cmd_name(MFILE_CREATE_HARDLINK_LIST), "mfile_create_hardlink_list");
  EXPECT_STREQ(libmfile_cmd_name(0), "unknown");
}
