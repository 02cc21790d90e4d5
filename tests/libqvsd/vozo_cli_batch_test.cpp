// Batches against a real vozo: a write list then a read list round trip
// through the daemon, results equal to the local batch's, and the commands
// without a remote form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"
#include "libpal/string/str_escape.h"
#include "libqvsd/vozo_cli_batch.h"
#include "librdir/mfile.h"
#include "librdir/mfile_fmt.h"
#include "test_server.h"
#include "vozo_real.h"

namespace {

// Posts multi-file batches through the vozo client and compares the returned result text and the
// files left on disk with what is expected. Two tests talk to a real daemon serving a temporary
// directory; the third uses the in-process test_server to see the exact text sent. Against the
// daemon the order is fixed: vozo_cli_mfile_open sets the parameters, each vozo_cli_mfile_call
// posts one list, and results() collects its output before the next call. slurp and stat then
// check the effects directly, without going through the client.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The results of the posted command: reads until `want` bytes came (the
// results may arrive in several reads while the batch runs).
std::string results(vozo_cli* c, size_t want) {
  std::string all;
  std::vector<char> buf(1 << 20);
  // The limit of 20 reads keeps a batch that delivers too little from looping on; the short text
  // then fails the caller's comparison.
  for (int i = 0; i < 20 && all.size() < want; ++i) {
    int n = vozo_cli_mfile_results(c, buf.data(), static_cast<uint32_t>(buf.size()));
    // EXPECT records the client's error text without leaving the function, since ASSERT cannot be
    // used where a value is returned; the break below ends the reading.
    EXPECT_GT(n, 0) << c->err.msg;
    if (n <= 0) break;
    all.append(buf.data(), static_cast<size_t>(n));
  }
  return all;
}

// The last test compares these values with the text sent when the batch is opened, so a change
// here has to be repeated there.
vozo_mfile_param params() {
  vozo_mfile_param p;
  p.max_mfile_size = 1 << 16;
  p.timeout = 3000;
  p.del_flag = 1;
  p.uid = p.gid = 0xFFFFFFFF;
  p.file_mode = 0644;
  p.dir_mode = 0755;
  return p;
}

TEST(VozoCliBatch, WriteListThenReadListRoundTrip) {
  temp_dir top;
  vozo_real srv(top.path());
  vozo_cli* c = srv.cli.get();
  ASSERT_EQ(vozo_cli_mfile_open(c, params()), 0) << c->err.msg;

  const std::string one = "first file\n", two(3000, 'z');
  os_stat_attr a;
  a.type = OS_TYPE_FILE;
  // The permissions are the low bits, 0640, which stat must show on the written file.
  a.mode = 0100640;
  a.mtime = a.atime = a.ctime = 1700000000;
  a.uid = a.gid = 0xFFFFFFFF;
  std::string list, line;
  libmfile_write_sprintf(&line, "one.txt", a, one.data(), one.size());
  list += line + "\n";
  line.clear();
  libmfile_write_sprintf(&line, "two\tname", a, two.data(), two.size());  // a tab in the name
  list += line + "\n";
  ASSERT_EQ(vozo_cli_mfile_call(c, MFILE_WRITE_FILE_LIST, "/new/dir", list), 0) << c->err.msg;
  // One line per list entry, status then bytes written: "first file\n" is 11 bytes. The two lines
  // are 5 and 7 bytes long, which gives the 12 to wait for.
  EXPECT_EQ(results(c, 12), "0\t11\n0\t3000\n");
  // The daemon resolves /new/dir below top, and the directory did not exist before, so the write
  // batch has created it.
  EXPECT_EQ(slurp(top.file("new/dir/one.txt")), one);
  EXPECT_EQ(slurp(top.file("new/dir/two\tname")), two);
  struct stat st;
  ASSERT_EQ(stat(top.file("new/dir/one.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  std::string rlist;
  // The limit of 100 exceeds the 11 bytes of the file, so the whole content is expected.
  libmfile_read_sprintf(&rlist, "one.txt", 100);
  rlist += "\n";
  line.clear();
  // The missing file sits between two good ones, to show that its error record does not stop the
  // entry after it.
  libmfile_read_sprintf(&line, "missing", 10);
  rlist += line + "\n";
  line.clear();
  libmfile_read_sprintf(&line, "two\tname", 3000);
  rlist += line + "\n";
  ASSERT_EQ(vozo_cli_mfile_call(c, MFILE_READ_FILE_LIST, "/new/dir", rlist), 0);
  std::string want;
  libmfile_read_append_data(&want, one.data(), one.size());
  libmfile_read_append_err(&want, MFILE_DATA_OPEN_ERR, VERR_FILE_NOT_FOUND);
  libmfile_read_append_data(&want, two.data(), two.size());
  EXPECT_EQ(results(c, want.size()), want);

  // Clearing the directory of its files (no list) and a delete list.
  ASSERT_EQ(vozo_cli_mfile_call(c, MFILE_DEL_FILE_LIST, "/new/dir", "one.txt\n"), 0);
  EXPECT_EQ(results(c, 2), "0\t");
  // one.txt is already gone, so this removes the file with the tab in its name and must leave the
  // directory itself in place.
  ASSERT_EQ(vozo_cli_mfile_call(c, MFILE_DEL_DIR_FILES, "/new/dir", ""), 0);
  EXPECT_EQ(results(c, 5), "F\t0\t$");
  EXPECT_TRUE(std::filesystem::is_empty(top.file("new/dir")));
  EXPECT_EQ(vozo_cli_mfile_close(c), 0);
}

TEST(VozoCliBatch, ResultsEqualTheLocalBatch) {
  // Two identical trees, one per batch, because both batches change the files they work on.
  temp_dir a, b;
  for (const temp_dir* t : {&a, &b}) {
    std::filesystem::create_directories(t->file("d/sub"));
    t->write("d/f1", "1", 0644);
    t->write("d/f2", "22", 0644);
  }
  const std::string sync = "C\tnewdir\nF\tf1\nD\tsub\nF\tnothere\n";
  const std::string hl = "l1\tf2\n";
  // Local.
  mfile_opt o;
  o.timeout = 3000;
  libmfile* h = libmfile_open(o);
  ASSERT_NE(h, nullptr);
  std::vector<char> buf(1 << 16);
  // One status per entry in list order. Only the last sync entry, which names a file that does not
  // exist, gives an error.
  const std::string want_sync = "0\t0\t0\t-102\t", want_hl = "0\t";
  auto local = [&](int cmd, const std::string& dir, const std::string& list, size_t want) {
    EXPECT_EQ(libmfile_call_cmd(h, cmd, dir.c_str(), list.c_str()), 0);
    std::string all;
    for (int i = 0; i < 20 && all.size() < want; ++i) {
      int n = libmfile_get_list_ret(h, buf.data(), static_cast<uint32_t>(buf.size()), "t");
      if (n <= 0) break;
      all.append(buf.data(), static_cast<size_t>(n));
    }
    return all;
  };
  const std::string l_sync = local(MFILE_INIT_SYNC_LIST, a.file("d"), sync, want_sync.size());
  // The explicit length keeps the three NUL bytes, which a plain literal would lose. They are
  // escaped because the path is later passed through c_str(), which would end at the first raw
  // NUL.
  const std::string l_hl =
      local(MFILE_CREATE_HARDLINK_LIST, str_escape_tab(a.file("d") + std::string("\0\0\0", 3)), hl, want_hl.size());
  libmfile_close(h);
  // Remote.
  vozo_real srv(b.path());
  vozo_cli* c = srv.cli.get();
  ASSERT_EQ(vozo_cli_mfile_open(c, params()), 0);
  ASSERT_EQ(vozo_cli_mfile_call(c, MFILE_INIT_SYNC_LIST, "/d", sync), 0);
  EXPECT_EQ(results(c, want_sync.size()), l_sync);
  // The length of 5 is the two characters of "/d" plus the three NUL bytes, matching the local
  // call.
  ASSERT_EQ(vozo_cli_mfile_call(c, MFILE_CREATE_HARDLINK_LIST, str_escape_tab(std::string("/d\0\0\0", 5)), hl), 0);
  EXPECT_EQ(results(c, want_hl.size()), l_hl);
  EXPECT_EQ(l_sync, want_sync);
  EXPECT_EQ(l_hl, want_hl);
  struct stat s1, s2;
  ASSERT_EQ(stat(b.file("d/l1").c_str(), &s1), 0);
  ASSERT_EQ(stat(b.file("d/f2").c_str(), &s2), 0);
  // Equal inode numbers prove that l1 is a hard link to f2 and not a copy.
  EXPECT_EQ(s1.st_ino, s2.st_ino);
  EXPECT_TRUE(std::filesystem::is_directory(b.file("d/newdir")));
  EXPECT_FALSE(std::filesystem::exists(b.file("d/sub")));
}

TEST(VozoCliBatch, CommandsWithoutRemoteFormSendNothing) {
  test_server s;
  s.start();
  errp e;
  auto c = vozo_cli_connect(s.url().c_str(), &e);
  ASSERT_NE(c, nullptr) << e.msg;
  size_t before;
  {
    std::lock_guard g(s.mu);
    // Connecting sends commands of its own, so the count is taken afterwards and only the
    // difference is judged.
    before = s.cmds.size();
  }
  EXPECT_EQ(vozo_cli_mfile_call(c.get(), MFILE_DEL_DIR_LIST, "/d", "x\n"), -1);
  EXPECT_EQ(vozo_cli_mfile_call(c.get(), MFILE_DEL_DIR_DIRS, "/d", ""), -1);
  EXPECT_EQ(c->err.code, VERR_NOT_SUPPORTED);
  // The open text and a call's text as they go out.
  vozo_cli_mfile_open(c.get(), params());
  vozo_cli_mfile_call(c.get(), MFILE_DEL_FILE_LIST, "", "a\tb\nc\n");
  vozo_cli_mfile_call(c.get(), MFILE_DEL_DIR_FILES, "/d", "ignored");
  std::lock_guard g(s.mu);
  // The three are the open and the two calls after it; the two refused commands must not have
  // added any.
  EXPECT_EQ(s.cmds.size(), before + 3);
  ASSERT_GE(s.texts.size(), 3u);
  // The size and timeout are decimal, while the modes are hexadecimal: 0644 is 1a4 and 0755 is
  // 1ed.
  EXPECT_EQ(s.texts[s.texts.size() - 3], "65536\t3000\t1\tffffffff\tffffffff\t1a4\t1ed");
  // Tabs and newlines inside the list go out as backslash sequences, so the single raw tab
  // separates the directory, empty here, from the list.
  EXPECT_EQ(s.texts[s.texts.size() - 2], "\ta\\tb\\nc\\n");
  // Clearing a directory takes no list, so the one passed is dropped and the text ends after the
  // separator.
  EXPECT_EQ(s.texts[s.texts.size() - 1], "/d\t");
}

}  // namespace
