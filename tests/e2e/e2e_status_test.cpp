// Exit statuses and console output of whole runs: a run with an unreadable
// directory completes with warnings (status 2) with or without the summary,
// the summary and progress flags write their lines on standard error, and a
// stop during a long listing ends with 7 after a progress line. A run that
// does not succeed closes with one line on standard error saying why; colours
// only on a terminal.
#include <sys/mount.h>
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
  // The directory is named with its reason, then the count.
  EXPECT_EQ(r.err, "warning: " + root_ + "/locked: Access denied.\nwarning: 1 entry failed\n");

  Result s = run_unprivileged({"mode=ls", "if=" + root_, "flag=counters"});
  EXPECT_EQ(s.status, 2) << s.err;
  EXPECT_NE(s.err.find("\nopen_dir_fail_count=1\n"), std::string::npos) << s.err;
  EXPECT_NE(s.err.find("\nlast_errno=2 err: completed with warnings\n"), std::string::npos) << s.err;
  EXPECT_EQ(s.err.find('\033'), std::string::npos) << s.err;  // a pipe gets no colours
}

// On a terminal the closing line and the summary are coloured, unless
// NO_COLOR is set. `script` gives zidi a pseudo-terminal.
TEST_F(StatusTree, ColoursOnlyOnATerminalWithoutNoColor) {
  const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups " + e2e::default_zidi().bin() +
                          " mode=ls olist=none flag=counters if=" + root_;
  Result tty = e2e::run_bin("/usr/bin/env", {"-u", "NO_COLOR", "script", "-qec", cmd, "/dev/null"});
  EXPECT_EQ(tty.status, 2) << tty.out;
  EXPECT_NE(tty.out.find("\033[01;07;31mopen_dir_fail_count=1"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("\033[01;31mwarning: 1 entry failed"), std::string::npos) << tty.out;

  Result plain = e2e::run_bin("/usr/bin/env", {"NO_COLOR=1", "script", "-qec", cmd, "/dev/null"});
  EXPECT_EQ(plain.status, 2) << plain.out;
  EXPECT_NE(plain.out.find("warning: 1 entry failed"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find('\033'), std::string::npos) << plain.out;
}

// Each failed entry is named with its reason, the first 20 of them, then
// how many more, then the count.
TEST_F(StatusTree, FailedEntriesAreNamedUpToTwenty) {
  for (int i = 0; i < 23; ++i) {
    const std::string d = root_ + "/open/shut" + std::to_string(100 + i);
    std::filesystem::create_directories(d);
    chmod(d.c_str(), 0);
  }
  Result r = run_unprivileged({"mode=ls", "if=" + root_, "olist=none"});
  for (int i = 0; i < 23; ++i) chmod((root_ + "/open/shut" + std::to_string(100 + i)).c_str(), 0755);
  EXPECT_EQ(r.status, 2) << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(r.err.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 22u) << r.err;
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_TRUE(lines[i].starts_with("warning: " + root_ + "/")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(": Access denied.")) << lines[i];
  }
  EXPECT_EQ(lines[20], "warning: and 4 more");  // 24 directories failed: "locked" and 23 more
  EXPECT_EQ(lines[21], "warning: 24 entries failed");
}

TEST_F(StatusTree, SummaryOfACleanRun) {
  chmod((root_ + "/locked").c_str(), 0755);
  Result r = run_unprivileged({"mode=ls", "if=" + root_, "flag=counters", "olist=none"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string expect = "\nenum_file_count=3\nenum_file_size=6 (6)\nenum_dir_count=4\nopen_dir_fail_count=0\n";
  EXPECT_EQ(r.err.substr(0, expect.size()), expect) << r.err;
  EXPECT_NE(r.err.find("\ntotal_time="), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("last_errno"), std::string::npos) << r.err;
}

TEST(Status, ProgressLineDuringALongListingThenStopWithSeven) {
  // 16 MiB at 1 MiB/s: a run long enough for a line.
  TempDir t;
  const std::string src = t.path() + "/src", dst = t.path() + "/dst";
  std::filesystem::create_directories(src);
  e2e::write_file(src + "/big", std::string(16 << 20, 'x'));
  Child child(e2e::default_zidi().bin(),
              {"mode=cp", "if=" + src, "of=" + dst, "param=max_rate=1M", "flag=progress"});
  // Standard error is a pipe: a plain line every 5 seconds, never a "\r".
  for (int i = 0; i < 100 && child.result().err.find("files 0/1\n") == std::string::npos; ++i) {
    child.read_until(SIZE_MAX, 100);
  }
  child.signal(SIGINT);
  Result& r = child.finish();
  ASSERT_NE(r.err.find(" / 16.0M "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/s  files 0/1\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, "");
  // The last progress line comes before the closing line.
  EXPECT_TRUE(r.err.ends_with("\nerror: cancelled by the user\n")) << r.err;
  EXPECT_EQ(r.err.find("100%"), std::string::npos) << r.err;  // a stopped copy is not done
}

// On a terminal the line is rewritten in place ("\r", then the rest of the
// old line cleared) and ends at 100% with a newline.
TEST(Status, ProgressLineOnATerminalIsRewrittenInPlace) {
  TempDir t;
  const std::string src = t.path() + "/src", dst = t.path() + "/dst";
  std::filesystem::create_directories(src + "/d");
  e2e::write_file(src + "/d/f", std::string(300000, 'x'));
  const std::string cmd = e2e::default_zidi().bin() + " mode=cp flag=progress if=" + src + " of=" + dst;
  Result tty = e2e::run_bin("/usr/bin/env", {"COLUMNS=80", "script", "-qec", cmd, "/dev/null"});
  EXPECT_EQ(tty.status, 0) << tty.out;
  EXPECT_NE(tty.out.find("\r293.0K / 293.0K 100%  ETA 0:00"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("files 1/1\033[K\r\n"), std::string::npos) << tty.out;  // script turns "\n" into "\r\n"
}

}  // namespace

namespace {

// A run stopped by a full disk says why and where on standard error and
// exits 5; a read-only destination exits 4 with its own message.
TEST(Status, StoppingErrorsNameTheirReasonAndPath) {
  TempDir t;
  const std::string src = t.path() + "/src", dst = t.path() + "/dst";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(dst);
  e2e::write_file(src + "/big", std::string(3 << 20, 'x'));
  if (mount("tmpfs", dst.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";

  Result full = e2e::run_zidi({"mode=cp", "if=" + src, "of=" + dst});
  EXPECT_EQ(full.status, 5) << full.err;
  EXPECT_EQ(full.err, "error: " + dst + "/big: Disk is full.\n");

  mount(nullptr, dst.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m");
  std::filesystem::create_directories(src + "/sub");
  Result ro = e2e::run_zidi({"mode=sync", "if=" + src, "of=" + dst});
  EXPECT_EQ(ro.status, 4) << ro.err;
  EXPECT_EQ(ro.err, "error: " + dst + "/sub: Write protect error.\n");
  umount2(dst.c_str(), MNT_DETACH);
}

}  // namespace
