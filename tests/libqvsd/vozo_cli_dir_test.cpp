// Remote enumeration and the classic directory handle against a real vozo:
// the records equal those of the local enumerator over the same tree (the
// served root taken as "/"), an empty read returns 0 bytes, and a block that
// entries fill exactly is followed by the ending empty line. Gates against
// the in-test server of an older version.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/temp_dir.h"
#include "libpal/basic/clock.h"
#include "libqvsd/vozo_cli_dir.h"
#include "librdir/rdir.h"
#include "test_server.h"
#include "vozo_real.h"

namespace {

namespace fs = std::filesystem;

// root/doc holds files, a subdirectory two levels deep, a link to a file
// and a link to a directory.
class VozoCliDir : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(top.file("doc/sub/deep"));
    fs::create_directories(top.file("doc/empty"));
    top.write("doc/a.txt", "alpha", 0644);
    top.write("doc/b.log", std::string(5000, 'b'), 0640);
    top.write("doc/sub/c.txt", "c", 0644);
    top.write("doc/sub/x.log", "x", 0644);
    top.write("doc/sub/deep/d.TXT", "dd", 0600);
    fs::create_symlink("a.txt", top.file("doc/lnk"));
    fs::create_symlink("sub", top.file("doc/dirlnk"));
    srv = std::make_unique<vozo_real>(top.path());
  }

  temp_dir top;
  std::unique_ptr<vozo_real> srv;
};

// What one read gives, as a string (empty on 0 bytes, "?" on failure).
using read_fn = std::function<int(char*, uint32_t)>;

// Reads a recursive stream to its final record.
std::string read_stream(const read_fn& rd) {
  std::string all;
  std::vector<char> buf(1 << 16);
  for (int i = 0; i < 1000; ++i) {
    int n = rd(buf.data(), static_cast<uint32_t>(buf.size()));
    if (n <= 0) break;
    all.append(buf.data(), static_cast<size_t>(n));
    if (all.size() >= 2 && all.compare(all.size() - 2, 2, "\r\r") == 0) break;
  }
  return all;
}

// Reads one single-directory listing: the file chunks' and the directory
// chunks' records (markers taken off), until both end records came.
std::pair<std::string, std::string> read_single(const read_fn& rd) {
  std::string files, dirs;
  std::vector<char> buf(1 << 16);
  bool fend = false, dend = false;
  for (int i = 0; i < 1000 && !(fend && dend); ++i) {
    int n = rd(buf.data(), static_cast<uint32_t>(buf.size()));
    if (n <= 0) break;
    std::string chunk(buf.data() + 1, static_cast<size_t>(n - 1));
    bool end = chunk.find('\r') != std::string::npos;
    if (buf[0] == 'F') {
      files += chunk, fend |= end;
    } else {
      dirs += chunk, dend |= end;
    }
  }
  return {files, dirs};
}

struct patterns {
  const char* name;
  const char* include;
  const char* exclude;
  const char* dir_include;
  const char* dir_exclude;
};

const patterns kPatterns[] = {
    {"none", "", "", "", ""},
    {"include_txt", "*.txt", "", "", ""},
    {"exclude_log", "", "*.log", "", ""},
    {"dir_exclude_sub", "", "", "", "/sub/"},
    {"dir_include_sub", "", "", "/sub/", ""},
};

rdir_opt local_opt(const patterns& p, uint32_t flag) {
  rdir_opt o;
  o.flag = flag;
  o.timeout = 2000;
  o.include = p.include, o.exclude = p.exclude, o.dir_include = p.dir_include, o.dir_exclude = p.dir_exclude;
  return o;
}

vozo_rdir_param remote_param(const patterns& p, uint32_t flag) {
  vozo_rdir_param r;
  r.flag = flag;
  r.timeout = 2000;
  r.include = p.include, r.exclude = p.exclude, r.dir_include = p.dir_include, r.dir_exclude = p.dir_exclude;
  return r;
}

TEST_F(VozoCliDir, RecursiveEnumerationEqualsTheLocalOne) {
  for (const patterns& p : kPatterns) {
    SCOPED_TRACE(p.name);
    for (int round = 0; round < 2; ++round) {  // the first round settles access times
      librdir* h = librdir_open(top.file("doc").c_str(), local_opt(p, RDIR_F_RECURSIVE));
      ASSERT_NE(h, nullptr);
      std::string local = read_stream([h](char* b, uint32_t l) { return librdir_read_item_list(h, b, l); });
      librdir_close(h);
      vozo_cli* c = srv->cli.get();
      ASSERT_EQ(vozo_cli_rdir_open(c, "/doc", remote_param(p, RDIR_F_RECURSIVE)), 0) << c->err.msg;
      std::string remote = read_stream([c](char* b, uint32_t l) { return vozo_cli_rdir_read(c, b, l); });
      ASSERT_EQ(vozo_cli_rdir_close(c), 0);
      if (round == 0) continue;
      EXPECT_EQ(remote, local);
      EXPECT_NE(local.find("O /\n"), std::string::npos);
      EXPECT_EQ(local.find(top.path()), std::string::npos);
    }
  }
}

TEST_F(VozoCliDir, SingleDirectoryEnumerationEqualsTheLocalOne) {
  for (const patterns& p : kPatterns) {
    SCOPED_TRACE(p.name);
    for (int round = 0; round < 2; ++round) {
      librdir* h = librdir_open(top.file("doc").c_str(), local_opt(p, 0));
      ASSERT_NE(h, nullptr);
      read_fn lrd = [h](char* b, uint32_t l) { return librdir_read_item_list(h, b, l); };
      auto local_root = read_single(lrd);
      ASSERT_EQ(librdir_enum_dir(h, top.file("doc/sub").c_str()), 0);
      auto local_sub = read_single(lrd);
      librdir_close(h);

      vozo_cli* c = srv->cli.get();
      ASSERT_EQ(vozo_cli_rdir_open(c, "/doc", remote_param(p, 0)), 0) << c->err.msg;
      read_fn rrd = [c](char* b, uint32_t l) { return vozo_cli_rdir_read(c, b, l); };
      auto remote_root = read_single(rrd);
      ASSERT_EQ(vozo_cli_rdir_enum(c, "/doc/sub"), 0);
      auto remote_sub = read_single(rrd);
      ASSERT_EQ(vozo_cli_rdir_close(c), 0);
      if (round == 0) continue;
      EXPECT_EQ(remote_root, local_root);
      EXPECT_EQ(remote_sub, local_sub);
      EXPECT_NE(local_root.first.find("\r0"), std::string::npos);
    }
  }
}

TEST_F(VozoCliDir, ReadWithNothingPendingReturnsZeroBytes) {
  vozo_cli* c = srv->cli.get();
  vozo_rdir_param p;
  p.timeout = 300;
  ASSERT_EQ(vozo_cli_rdir_open(c, "/doc/empty", p), 0) << c->err.msg;
  auto listing = read_single([c](char* b, uint32_t l) { return vozo_cli_rdir_read(c, b, l); });
  EXPECT_EQ(listing.first, "\r0");
  EXPECT_EQ(listing.second, "\r0");
  std::vector<char> buf(4096);
  const int64_t t0 = os_clock_ms();
  EXPECT_EQ(vozo_cli_rdir_read(c, buf.data(), static_cast<uint32_t>(buf.size())), 0);
  EXPECT_GE(os_clock_ms() - t0, 250);
  EXPECT_EQ(c->err.code, 0);
  EXPECT_EQ(vozo_cli_rdir_close(c), 0);
}

TEST_F(VozoCliDir, EnumerationErrorsComeBackAsErrors) {
  vozo_cli* c = srv->cli.get();
  EXPECT_EQ(vozo_cli_rdir_open(c, "/missing", vozo_rdir_param{}), -1);
  EXPECT_EQ(c->err.code, VERR_FILE_NOT_FOUND);
  EXPECT_EQ(vozo_cli_rdir_enum(c, "/doc"), -1);  // nothing open
  EXPECT_NE(c->err.code, 0);
}

// Names of the entries a classic handle returns, and the count.
std::set<std::string> read_names(vozo_dir* d, size_t* refills_seen = nullptr) {
  std::set<std::string> names;
  while (const os_dirent* e = vozo_cli_readdir(d)) {
    names.insert(e->name);
    if (refills_seen && d->refill) ++*refills_seen;
  }
  return names;
}

TEST_F(VozoCliDir, ClassicReadingOfADirectory) {
  vozo_cli* c = srv->cli.get();
  vozo_dir* d = vozo_cli_opendir(c, "/doc", "", 0);
  ASSERT_NE(d, nullptr) << c->err.msg;
  std::map<std::string, os_dirent> got;
  while (const os_dirent* e = vozo_cli_readdir(d)) got[e->name] = *e;
  EXPECT_EQ(c->err.code, 0);
  EXPECT_EQ(got.size(), 6u);
  struct stat st;
  ASSERT_EQ(lstat(top.file("doc/b.log").c_str(), &st), 0);
  EXPECT_EQ(got["b.log"].size, 5000);
  EXPECT_EQ(got["b.log"].mode, st.st_mode);
  EXPECT_EQ(got["b.log"].ino, static_cast<int64_t>(st.st_ino));
  EXPECT_EQ(got["b.log"].mtime.nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(got["sub"].type & OS_TYPE_MASK, OS_TYPE_DIR);
  EXPECT_EQ(got["dirlnk"].type, OS_TYPE_FILE | OS_TYPE_F_LINK);  // a link, never followed
  EXPECT_EQ(got["dirlnk"].link, "sub");
  EXPECT_EQ(vozo_cli_closedir(d), 0);
  EXPECT_TRUE(c->dirs.empty());
  EXPECT_EQ(vozo_cli_opendir(c, "/..", "", 0), nullptr);
  EXPECT_EQ(c->err.code, VERR_ACCESS_DENIED);
}

TEST_F(VozoCliDir, EntriesThatExactlyFillABlockAreFollowedByTheEmptyLine) {
  for (int i = 0; i < 40; ++i) top.write("doc/sub/deep/f" + std::to_string(i), "x", 0644);
  vozo_cli* c = srv->cli.get();
  // First pass with a large block: all lines and the empty line at once.
  c->block_size = 1 << 20;
  vozo_dir* d = vozo_cli_opendir(c, "/doc/sub/deep", "", 0);
  ASSERT_NE(d, nullptr) << c->err.msg;
  std::set<std::string> all = read_names(d);
  ASSERT_EQ(all.size(), 41u);
  const size_t lines = d->buf.size() - 1;
  ASSERT_EQ(d->buf.back(), '\n');
  ASSERT_EQ(d->buf[lines - 1], '\n');
  vozo_cli_closedir(d);
  // A block of exactly the lines' size: the empty line needs a refill.
  c->block_size = static_cast<int>(lines);
  d = vozo_cli_opendir(c, "/doc/sub/deep", "", 0);
  ASSERT_NE(d, nullptr);
  size_t refills = 0;
  EXPECT_EQ(read_names(d, &refills), all);
  EXPECT_EQ(refills, 1u);  // the block was used up by the last entry
  EXPECT_EQ(d->buf, "\n");
  EXPECT_EQ(c->err.code, 0);
  EXPECT_EQ(d->count, 41);
  vozo_cli_closedir(d);
}

std::vector<int> codes_of(test_server& s) {
  std::lock_guard g(s.mu);
  return s.codes;
}
std::vector<int> cmds_of(test_server& s) {
  std::lock_guard g(s.mu);
  return s.cmds;
}

TEST(VozoCliDirGate, OlderServersGetNoRequest) {
  test_server s;
  s.version = "1.8.4";
  s.start();
  errp e;
  auto c = vozo_cli_connect(s.url().c_str(), &e);
  ASSERT_NE(c, nullptr) << e.msg;
  const size_t codes = codes_of(s).size(), cmds = cmds_of(s).size();
  EXPECT_EQ(vozo_cli_rdir_open(c.get(), "/x", vozo_rdir_param{}), -1);
  EXPECT_EQ(c->err.code, VERR_NOT_IMPLEMENTED);
  EXPECT_EQ(c->err.msg, "not supported, please upgrade qvsd to the latest version");
  EXPECT_EQ(vozo_cli_opendir(c.get(), "/x", "", 1), nullptr);
  EXPECT_EQ(c->err.code, VERR_NOT_SUPPORTED);
  EXPECT_EQ(codes_of(s).size(), codes);
  EXPECT_EQ(cmds_of(s).size(), cmds);
  // Without a flag the plain open (41) goes out.
  EXPECT_EQ(vozo_cli_opendir(c.get(), "/x", "", 0), nullptr);
  EXPECT_EQ(cmds_of(s).back(), VOZO_CMD_OPENDIR);
  vozo_cli_exit(std::move(c));
}

TEST(VozoCliDirGate, RemoteEnumerationOpenTextFromNewerServers) {
  test_server s;
  s.start();
  errp e;
  auto c = vozo_cli_connect(s.url().c_str(), &e);
  ASSERT_NE(c, nullptr) << e.msg;
  vozo_rdir_param p;
  p.flag = 0x20a;
  p.timeout = 1500;
  p.include = "*.txt\t*.c";
  p.misc_exclude = "a\\b";
  vozo_cli_rdir_open(c.get(), "/d\tx", p);  // the in-test server refuses it
  std::lock_guard g(s.mu);
  ASSERT_EQ(s.codes.back(), VOZO_CODE_RDIR_OPEN);
  EXPECT_EQ(s.texts.back(), "/d\\tx\t20a\t1500\t*.txt\\t*.c\t\t\t\ta\\\\b");
}

}  // namespace
