// Names that would leave the batch directory are refused line by line with
// VERR_ACCESS_DENIED and touch nothing; joins over 4096 bytes give
// VERR_FILENAME_TOO_LONG. Both for every command that takes names.
#include "libpal/err/verr.h"
#include "mfile_test_util.h"

namespace {

const std::string kDenied = std::to_string(VERR_ACCESS_DENIED);
const std::string kTooLong = std::to_string(VERR_FILENAME_TOO_LONG);

}  // namespace

TEST_F(MfileTest, EscapingNamesAreRefusedByEveryCommand) {
  const std::string out_abs = (outside_ / "victim").string();
  const std::vector<std::string> escapes = {"../outside/victim", out_abs, "a/../../outside/victim"};
  for (const auto& bad : escapes) {
    SCOPED_TRACE(bad);
    Write(dir_ / "ok", "fine");
    // 1. read list: an open-failed record with the code, the next line read.
    auto recs = Records(Run(MFILE_READ_FILE_LIST, bad + "\t100\nok\t4\n"));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_TRUE(recs[0].open_failed);
    EXPECT_EQ(recs[0].err, VERR_ACCESS_DENIED);
    EXPECT_EQ(recs[1].data, "fine");
    // 2. directory-create list.
    EXPECT_EQ(Run(MFILE_CREATE_DIR_LIST, DirLine(bad + "_dir") + DirLine("d_ok")), kDenied + "\t0\t");
    // 3. write list, with and without data.
    EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, FileLine(bad, "owned") + FileLine(bad + "_new", "") +
                                             FileLine(bad + "_d", "", OS_TYPE_DIR) + FileLine("w_ok", "w")),
              "1\t" + kDenied + "\n1\t" + kDenied + "\n1\t" + kDenied + "\n0\t1\n");
    // 4 and 6. delete lists.
    EXPECT_EQ(Run(MFILE_DEL_FILE_LIST, bad + "\nok\n"), kDenied + "\t0\t");
    EXPECT_EQ(Run(MFILE_DEL_DIR_LIST, bad + "\n../outside\nd_ok\n"), kDenied + "\t" + kDenied + "\t0\t");
    // 8. initial-sync list.
    EXPECT_EQ(Run(MFILE_INIT_SYNC_LIST, "F " + bad + "\nD " + bad + "\nD ..\nC " + bad + "_c\nC c_ok\n"),
              kDenied + "\t" + kDenied + "\t" + kDenied + "\t" + kDenied + "\t0\t");
    // 9. hard links: target, link name and link subdirectory.
    Write(dir_ / "t", "t");
    EXPECT_EQ(Run(MFILE_CREATE_HARDLINK_LIST, dir_.string() + "\\0\\0", "l1\t" + bad + "\n" + bad + "_l\tt\nl_ok\tt\n"),
              kDenied + "\t" + kDenied + "\t0\t");
    EXPECT_EQ(Run(MFILE_CREATE_HARDLINK_LIST, dir_.string() + "\\0../outside\\0\\0", "l2\tt\n"), kDenied + "\t");
    EXPECT_EQ(Run(MFILE_CREATE_HARDLINK_LIST, dir_.string() + "\\0sub\\0\\0", "../../outside/l3\tt\n"),
              kDenied + "\t");

    EXPECT_EQ(Read(outside_ / "victim"), "keep me");
    EXPECT_EQ(OutsideNames(), std::vector<std::string>{"victim"});
    EXPECT_TRUE(fs::is_directory(dir_));
  }
}

TEST_F(MfileTest, TooLongJoinedPathGivesMinus120PerLine) {
  const std::string longname(4200, 'n');
  Write(dir_ / "ok", "fine");
  auto recs = Records(Run(MFILE_READ_FILE_LIST, longname + "\t10\nok\t4\n"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[0].open_failed);
  EXPECT_EQ(recs[0].err, VERR_FILENAME_TOO_LONG);
  EXPECT_EQ(recs[1].data, "fine");
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, FileLine(longname, "x") + FileLine("w", "y")),
            "1\t" + kTooLong + "\n0\t1\n");
  EXPECT_EQ(Run(MFILE_CREATE_DIR_LIST, DirLine(longname) + DirLine("d")), kTooLong + "\t0\t");
  EXPECT_EQ(Run(MFILE_DEL_FILE_LIST, longname + "\nok\n"), kTooLong + "\t0\t");
  EXPECT_EQ(Run(MFILE_DEL_DIR_LIST, longname + "\nd\n"), kTooLong + "\t0\t");
  EXPECT_EQ(Run(MFILE_INIT_SYNC_LIST, "C " + longname + "\n"), kTooLong + "\t");
  EXPECT_EQ(Run(MFILE_CREATE_HARDLINK_LIST, dir_.string(), "l\t" + longname + "\n" + longname + "\tw\n"),
            kTooLong + "\t" + kTooLong + "\t");
}

TEST_F(MfileTest, ClearDirectoryReportsEntriesWhosePathIsTooLong) {
  // A batch directory path near the limit: entries with long names no
  // longer fit when joined, while the short one still does.
  fs::path deep = dir_;
  while (deep.string().size() < 3900) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const size_t room = 4096 - deep.string().size() - 3;  // "/" and two NULs
  Write(deep / std::string(room, 'a'), "fits");
  Write(deep / std::string(room + 1, 'b'), "too long");
  // Directory order is the file system's: compare the results as a set.
  std::string reply = Run(MFILE_DEL_DIR_FILES, deep.string(), "");
  EXPECT_TRUE(reply == "F\t0\t" + kTooLong + "\t$" || reply == "F\t" + kTooLong + "\t0\t$") << reply;
  EXPECT_FALSE(fs::exists(deep / std::string(room, 'a')));
  EXPECT_TRUE(fs::exists(deep / std::string(room + 1, 'b')));
}
