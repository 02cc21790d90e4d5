// Recursive mode of the enumerator on real trees: the record stream, links
// never entered, filters, an unreadable subdirectory, over-long paths, and a
// large tree read through a small buffer or abandoned by its reader.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "libpal/err/verr.h"
#include "librdir/rdir.h"
#include "rdir_test_util.h"

namespace {

using rdir_test::fields;
using rdir_test::split_stream;

struct librdir_closer {
  void operator()(librdir* h) const { librdir_close(h); }
};
using rdir_ptr = std::unique_ptr<librdir, librdir_closer>;

rdir_ptr open_tree(const std::string& dir, rdir_opt opt = {}) {
  opt.flag |= RDIR_F_RECURSIVE;
  rdir_ptr h(librdir_open(dir.c_str(), opt));
  EXPECT_NE(h, nullptr);
  return h;
}

// The stream in short form: stat lines as "D name" / "F name", other records
// as they are.
std::vector<std::string> outline(const std::string& stream) {
  std::vector<std::string> out;
  for (const auto& r : split_stream(stream)) {
    if (r.rfind("D ", 0) == 0 || r.rfind("F ", 0) == 0) {
      auto f = fields(r.substr(2));
      EXPECT_EQ(f.size(), 16u) << r;
      out.push_back(r.substr(0, 2) + f[0]);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Fields of the stat line of `name` in the stream.
std::vector<std::string> line_of(const std::string& stream, const std::string& name) {
  for (const auto& r : split_stream(stream)) {
    if (r.size() > 2 && (r[0] == 'D' || r[0] == 'F') && r[1] == ' ') {
      auto f = fields(r.substr(2));
      if (f[0] == name) return f;
    }
  }
  ADD_FAILURE() << "no line for " << name;
  return {};
}

TEST(RdirRecursive, StreamRecordsAndLinksNeverEntered) {
  rdir_test::temp_tree t;
  t.mkdir("a");
  t.mkdir("b");
  t.file("a/a1.txt");
  t.file("x.txt");
  t.file("bigfile", std::string(1 << 20, 'z'));
  t.symlink("bigfile", "big");
  t.symlink("a", "dl");
  t.symlink("..", "loop");
  rdir_ptr h = open_tree(t.root());
  std::string s = rdir_test::read_stream(h.get());
  std::vector<std::string> want = {
      "O /\n", "D a", "D b", "F big", "F bigfile", "F dl", "F loop", "F x.txt", "E 0\r",
      "O /a\n", "F a1.txt", "E 0\r",
      "O /b\n", "E 0\r",
      "X 0\r", "\r"};
  EXPECT_EQ(outline(s), want);
  EXPECT_EQ(line_of(s, "bigfile")[5], std::to_string(1 << 20));
  for (const char* link : {"big", "dl", "loop"}) {
    SCOPED_TRACE(link);
    auto f = line_of(s, link);
    EXPECT_EQ(f[2], "102");
    EXPECT_EQ(f[5], "0");
  }
  EXPECT_EQ(line_of(s, "loop")[1], "..");
}

TEST(RdirRecursive, StarTxtMatchesDeepUpperCaseName) {
  rdir_test::temp_tree t;
  t.mkdir("d");
  t.file("d/x.TXT");
  t.file("d/y.doc");
  t.file("z.txt");
  rdir_opt opt;
  opt.include = "*.txt";
  rdir_ptr h = open_tree(t.root() + "/", opt);  // a trailing "/" changes nothing
  std::vector<std::string> want = {"O /\n", "D d", "F z.txt", "E 0\r", "O /d\n", "F x.TXT", "E 0\r", "X 0\r", "\r"};
  EXPECT_EQ(outline(rdir_test::read_stream(h.get())), want);
}

TEST(RdirRecursive, DirectoryIncludeA) {
  rdir_test::temp_tree t;
  t.mkdir("a");
  t.mkdir("b/c");
  t.file("x.txt");
  log_capture log;
  rdir_opt opt;
  opt.dir_include = "/a/";
  rdir_ptr h = open_tree(t.root(), opt);
  std::vector<std::string> want = {"O /\n", "D a", "E 0\r", "O /a\n", "E 0\r", "X 0\r", "\r"};
  EXPECT_EQ(outline(rdir_test::read_stream(h.get())), want);
  EXPECT_EQ(log.count("filter_drop [/b/]"), 1);
  EXPECT_EQ(log.count("filter_drop [/x.txt]"), 1);
}

// Root reads everything, so the walk runs in a child that has dropped to
// nobody; the child sends the stream back through a pipe.
TEST(RdirRecursive, UnreadableSubdirectoryIsReportedAndSkipped) {
  rdir_test::temp_tree t;
  t.mkdir("a");
  t.file("a/f");
  t.mkdir("locked");
  t.file("locked/secret");
  t.mkdir("z");
  t.file("z/h");
  ASSERT_EQ(chmod(t.path("locked").c_str(), 0), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    rdir_opt opt;
    opt.flag = RDIR_F_RECURSIVE;
    librdir* h = librdir_open(t.root().c_str(), opt);
    if (h == nullptr) _exit(3);
    std::string s = rdir_test::read_stream(h);
    librdir_close(h);
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(fds[1], s.data() + off, s.size() - off);
      if (n <= 0) _exit(4);
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string r = "R " + std::to_string(os_verr_get(EACCES)) + "\r";
  std::vector<std::string> want = {"O /\n", "D a", "D locked", "D z", "E 0\r", "O /a\n", "F f", "E 0\r",
                                   "O /locked\n", r, "O /z\n", "F h", "E 0\r", "X 0\r", "\r"};
  EXPECT_EQ(outline(s), want);
}

// A chain of directories whose paths grow past the path limit: the first
// directory that would not fit is listed as an entry, not entered, and
// counted in the X record.
TEST(RdirRecursive, TooLongPathsAreCountedInX) {
  rdir_test::temp_tree t;
  const std::string name(250, 'n');
  std::vector<int> fds = {open(t.root().c_str(), O_RDONLY | O_DIRECTORY)};
  size_t len = t.root().size();
  int levels = 0;
  while (len <= 4095 + 251) {  // one level beyond the limit
    ASSERT_EQ(mkdirat(fds.back(), name.c_str(), 0755), 0);
    fds.push_back(openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(fds.back(), 0);
    len += 1 + name.size();
    ++levels;
  }
  std::string s;
  {
    rdir_ptr h = open_tree(t.root());
    s = rdir_test::read_stream(h.get());
  }
  auto recs = outline(s);
  long entered = std::count_if(recs.begin(), recs.end(), [](const std::string& r) { return r[0] == 'O'; });
  long listed = std::count(recs.begin(), recs.end(), "D " + name);
  const int fit = static_cast<int>((4095 - t.root().size()) / 251);  // levels whose path fits
  EXPECT_EQ(entered, 1 + fit);
  EXPECT_EQ(listed, fit + 1);
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[recs.size() - 2], "X 1\r");
  for (size_t i = fds.size() - 1; i > 0; --i) {
    close(fds[i]);
    EXPECT_EQ(unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR), 0);
  }
  close(fds[0]);
  (void)levels;
}

void make_wide_tree(const rdir_test::temp_tree& t, int dirs, int files) {
  for (int d = 0; d < dirs; ++d) {
    std::string dir = "d" + std::to_string(d);
    t.mkdir(dir);
    for (int f = 0; f < files; ++f) t.file(dir + "/f" + std::to_string(100000 + f));
  }
}

// More records than the queue holds, read through a small buffer while the
// walk runs ahead: nothing lost, nothing reordered.
TEST(RdirRecursive, LargeTreeThroughSmallBufferKeepsEveryRecordInOrder) {
  rdir_test::temp_tree t;
  make_wide_tree(t, 3, 2500);
  rdir_ptr h = open_tree(t.root());
  auto recs = outline(rdir_test::read_stream(h.get(), 512));
  std::vector<std::string> want = {"O /\n", "D d0", "D d1", "D d2", "E 0\r"};
  for (int d = 0; d < 3; ++d) {
    want.push_back("O /d" + std::to_string(d) + "\n");
    for (int f = 0; f < 2500; ++f) want.push_back("F f" + std::to_string(100000 + f));
    want.push_back("E 0\r");
  }
  want.push_back("X 0\r");
  want.push_back("\r");
  EXPECT_EQ(recs, want);
}

// A reader that stops early and closes while the walk waits for room: the
// close ends the wait at once.
TEST(RdirRecursive, CloseWhileTheWalkWaitsForRoom) {
  rdir_test::temp_tree t;
  make_wide_tree(t, 3, 3000);
  rdir_ptr h = open_tree(t.root());
  char buf[1024];
  ASSERT_GT(librdir_read_item_list(h.get(), buf, sizeof buf), 0);
  usleep(300 * 1000);  // let the walk fill the queue
  auto start = std::chrono::steady_clock::now();
  h.reset();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 2000L);
}

}  // namespace
