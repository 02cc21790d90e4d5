// Exit statuses and console output of whole runs: a run with an unreadable
// directory completes with warnings (status 2) with or without the summary,
// the summary and progress flags write their lines on standard error, and a
// stop during a long listing ends with 7 after a progress line.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e_tree.h"
#include "e2e_util.h"

namespace {

using e2e::Child;
using e2e::Result;
using e2e::TempDir;

// A tree readable by everybody but for one directory that nobody may read.
class StatusTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    std::filesystem::create_directories(root_ + "/open/inner");
    std::filesystem::create_directories(root_ + "/locked/hidden");
    e2e::write_file(root_ + "/open/f", "f\n");
    e2e::write_file(root_ + "/locked/secret", "s\n");
    e2e::write_file(root_ + "/top", "t\n");
    for (const char* d : {"/open", "/open/inner", "/locked/hidden"}) chmod((root_ + d).c_str(), 0755);
    chmod((root_ + "/locked").c_str(), 0);
  }
  void TearDown() override { chmod((root_ + "/locked").c_str(), 0755); }

  // zidi run as the unprivileged user 65534, for whom "locked" is unreadable.
  Result run_unprivileged(const std::vector<std::string>& zidi_args) {
    std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", e2e::default_zidi().bin()};
    args.insert(args.end(), zidi_args.begin(), zidi_args.end());
    return e2e::run_bin("/usr/bin/setpriv", args);
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(StatusTree, UnreadableDirectoryCompletesWithWarnings) {
  Result r = run_unprivileged({"mode=ls", "if=" + root_});
  EXPECT_EQ(r.status, 2) << r.err;
  // Everything readable is listed; the locked directory itself too, but
  // not what it holds.
  EXPECT_EQ(r.out, root_ + "/locked/\n" + root_ + "/open/\n" + root_ + "/top\n" + root_ + "/open/inner/\n" +
                       root_ + "/open/f\n");
  EXPECT_EQ(r.err, "");

  Result s = run_unprivileged({"mode=ls", "if=" + root_, "flag=summary"});
  EXPECT_EQ(s.status, 2) << s.err;
  EXPECT_NE(s.err.find("\033[01;07;31mopen_dir_fail_count=1\n\033[0m"), std::string::npos) << s.err;
  EXPECT_NE(s.err.find("\033[01;31mlast_errno=2 err: completed with warnings\n\033[0m"), std::string::npos)
      << s.err;
}

TEST_F(StatusTree, SummaryOfACleanRun) {
  chmod((root_ + "/locked").c_str(), 0755);
  Result r = run_unprivileged({"mode=ls", "if=" + root_, "flag=summary", "olist=none"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string w = "\033[37m", e = "\033[0m";
  const std::string expect = "\n" + w + "enum_file_count=3\n" + e + w + "enum_file_size=6 (6)\n" + e + w +
                             "enum_dir_count=4\n" + e + w + "open_dir_fail_count=0\n" + e;
  EXPECT_EQ(r.err.substr(0, expect.size()), expect) << r.err;
  EXPECT_NE(r.err.find(w + "total_time="), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("last_errno"), std::string::npos) << r.err;
}

TEST(Status, ProgressLineDuringALongListingThenStopWithSeven) {
  Child child(e2e::default_zidi().bin(), {"mode=ls", "if=/usr", "olist=none", "flag=progress"});
  // Pump the pipes until the first progress line shows on standard error.
  for (int i = 0; i < 100 && child.result().err.find("DirFailCount=") == std::string::npos; ++i) {
    child.read_until(SIZE_MAX, 100);
  }
  child.signal(SIGINT);
  Result& r = child.finish();
  ASSERT_NE(r.err.find("\rFileSize="), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;  // the progress line is ended at exit
}

}  // namespace
