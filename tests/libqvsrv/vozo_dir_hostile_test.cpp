// Hostile requests of the directory family against a real vozo: remote
// enumerations, batches and directory handles that name "..", absolute
// names, or go through links planted inside the tree that lead out. Each
// gets an error, and nothing outside the served root is read, written or
// created.
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/temp_dir.h"
#include "e2e/vozo_util.h"
#include "libpal/string/str_escape.h"
#include "librdir/mfile_fmt.h"

namespace {

namespace fs = std::filesystem;
using e2e::Answer;
using e2e::Client;
using e2e::Vozo;

class VozoDirHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    base = top.path();
    root = base + "/root";
    fs::create_directories(root + "/dir/sub");
    fs::create_directories(base + "/outside/odir");
    top.write("root/dir/file", "inside", 0644);
    top.write("outside/secret", "do not serve", 0644);
    top.write("outside/odir/x", "x", 0644);
    fs::create_symlink("../outside", root + "/uplink");
    fs::create_symlink(base + "/outside", root + "/abslink");
    fs::create_symlink("../../outside", root + "/dir/up");
    snapshot();  // the first walk settles the directories' access times
    before = snapshot();
    v = std::make_unique<Vozo>(std::vector<std::string>{"root=" + root, "anonymous=1"});
    c = std::make_unique<Client>(v->port());
    ASSERT_EQ(c->login1(":", "").status, VOZO_OK);
  }
  void TearDown() override {
    EXPECT_EQ(snapshot(), before) << "something outside the root changed";
    // What a session left open (enumerator, batch, directories) is
    // released when it ends; the daemon then stops cleanly.
    c.reset();
    e2e::Result& r = v->stop();
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // Every entry outside the root with its size, mode and times.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(base + "/outside")) {
      struct stat st;
      lstat(e.path().c_str(), &st);
      out[e.path()] = std::to_string(st.st_size) + "/" + std::to_string(st.st_mode) + "/" +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
                      std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec);
    }
    return out;
  }

  // A text command with a reply: the answer, the reply bytes in *out.
  Answer text(int code, const std::string& arg, std::string* out = nullptr, int olen = 1 << 20) {
    return text_command(*c, code, arg, out, olen);
  }
  // A batch call: the results it gave (read until `want` bytes came).
  std::string batch(int code, const std::string& dir, const std::string& list, size_t want) {
    Answer a = text(code, str_escape_tab(dir) + "\t" + str_escape_tab(list));
    EXPECT_EQ(a.status, VOZO_OK) << a.estr;
    std::string all, part;
    for (int i = 0; i < 10 && all.size() < want; ++i) {
      if (text(10132, "", &part).status != VOZO_OK || part.empty()) break;
      all += part;
    }
    return all;
  }
  void open_batch() { ASSERT_EQ(text(10130, "65536\t2000\t1\tffffffff\tffffffff\t1a4\t1ed").status, VOZO_OK); }

  temp_dir top;
  std::string base, root;
  std::map<std::string, std::string> before;
  std::unique_ptr<Vozo> v;
  std::unique_ptr<Client> c;
};

TEST_F(VozoDirHostile, EnumerationsLeadingOutAreRefused) {
  for (const char* dir : {"/..", "..", "../x", "/../outside", "/dir/../..", "/uplink", "/abslink", "/dir/up",
                          "/uplink/odir", "/dir/up/odir"}) {
    for (const char* flag : {"0", "200"}) {
      SCOPED_TRACE(std::string(dir) + " flag " + flag);
      Answer a = text(10120, std::string(dir) + "\t" + flag + "\t500\t\t\t\t\t");
      EXPECT_EQ(a.status, VOZO_SRV_ERR);
      EXPECT_EQ(a.eno, -38) << a.estr;
    }
  }
  // Nothing open: posting or reading is an error, not a crash.
  EXPECT_EQ(text(10122, "/dir").status, VOZO_SRV_ERR);
  EXPECT_EQ(text(10123, "").status, VOZO_SRV_ERR);
}

TEST_F(VozoDirHostile, PostedDirectoriesLeadingOutFailInBand) {
  ASSERT_EQ(text(10120, "/dir\t0\t500\t\t\t\t\t").status, VOZO_OK);
  std::string got, part;
  for (int i = 0; i < 10 && std::count(got.begin(), got.end(), '\r') < 2; ++i) {
    ASSERT_EQ(text(10123, "", &part).status, VOZO_OK);
    got += part;
  }
  for (const char* dir : {"/..", "/uplink", "/dir/up", "/abslink/odir"}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(text(10122, dir).status, VOZO_OK);
    std::string listing;
    for (int i = 0; i < 10 && std::count(listing.begin(), listing.end(), '\r') < 2; ++i) {
      ASSERT_EQ(text(10123, "", &part).status, VOZO_OK);
      listing += part;
    }
    EXPECT_EQ(listing, "F\r-38D\r-38");
  }
  EXPECT_EQ(text(10121, "").status, VOZO_OK);
}

TEST_F(VozoDirHostile, RecursiveEnumerationListsLinksAndNeverEntersThem) {
  ASSERT_EQ(text(10120, "/\t200\t500\t\t\t\t\t").status, VOZO_OK);
  std::string all, part;
  for (int i = 0; i < 20 && (all.size() < 2 || all.compare(all.size() - 2, 2, "\r\r") != 0); ++i) {
    ASSERT_EQ(text(10123, "", &part).status, VOZO_OK);
    all += part;
  }
  EXPECT_NE(all.find("F uplink\t../outside\t"), std::string::npos) << all;
  EXPECT_NE(all.find("F up\t../../outside\t"), std::string::npos) << all;
  EXPECT_EQ(all.find("secret"), std::string::npos);
  EXPECT_EQ(all.find("odir"), std::string::npos);
  EXPECT_EQ(all.find("O /uplink"), std::string::npos);
  EXPECT_EQ(all.find(root), std::string::npos);
}

TEST_F(VozoDirHostile, BatchNamesLeadingOutAreRefused) {
  open_batch();
  // Delete lists: ".." climbing out, absolute names, names through links.
  EXPECT_EQ(batch(10136, "/dir", "../../outside/secret\n/etc/passwd\nup/secret\n../uplink/secret\n", 16),
            "-38\t-38\t-38\t-38\t");
  // Initial-sync lists.
  EXPECT_EQ(batch(10140, "/dir", "F\t../../outside/secret\nD\tup/odir\nC\tup/newdir\n", 12), "-38\t-38\t-38\t");
  // Write lists: nothing is created outside.
  os_stat_attr a;
  a.type = 2;
  a.mode = 0100644;
  a.uid = a.gid = 0xFFFFFFFF;
  std::string list, line;
  for (const char* name : {"../../outside/new", "/tmp/vozo_abs_new", "up/new"}) {
    line.clear();
    libmfile_write_sprintf(&line, name, a, "data", 4);
    list += line + "\n";
  }
  EXPECT_EQ(batch(10135, "/dir", list, 18), "1\t-38\n1\t-38\n1\t-38\n");
  EXPECT_FALSE(fs::exists("/tmp/vozo_abs_new"));
  // Read lists: nothing outside is read.
  std::string rlist;
  for (const char* name : {"../../outside/secret", "up/secret", "/etc/passwd"}) {
    line.clear();
    libmfile_read_sprintf(&line, name, 100);
    rlist += line + "\n";
  }
  std::string want;
  for (int i = 0; i < 3; ++i) libmfile_read_append_err(&want, MFILE_DATA_OPEN_ERR, -38);
  EXPECT_EQ(batch(10133, "/dir", rlist, want.size()), want);
  // Hard links whose targets lie outside, and links made outside.
  EXPECT_EQ(batch(10141, str_escape_tab(std::string("/dir\0\0\0", 7)),
                  "l1\t../../outside/secret\nl2\tup/secret\n../../outside/l3\tfile\n", 12),
            "-38\t-38\t-38\t");
  EXPECT_FALSE(fs::exists(root + "/dir/l1"));
  EXPECT_FALSE(fs::exists(root + "/dir/l2"));
}

TEST_F(VozoDirHostile, BatchDirectoriesLeadingOutAreRefused) {
  open_batch();
  for (const char* dir : {"/uplink", "/abslink", "/dir/up", "/..", "/../outside", "/uplink/odir"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(batch(10138, dir, "", 7), "D\t-38\t$");
    EXPECT_EQ(batch(10136, dir, "secret\n", 4), "-38\t");
    std::string line;
    os_stat_attr a;
    a.type = 2;
    a.mode = 0100644;
    a.uid = a.gid = 0xFFFFFFFF;
    libmfile_write_sprintf(&line, "new", a, "data", 4);
    EXPECT_EQ(batch(10135, std::string(dir) + "/made", line + "\n", 6), "1\t-38\n");
    std::string dline;
    libmfile_dir_sprintf(&dline, "newdir", a);
    EXPECT_EQ(batch(10134, dir, dline + "\n", 4), "-38\t");
    EXPECT_EQ(batch(10141, str_escape_tab(std::string(dir) + std::string("\0\0\0", 3)), "l\tsecret\n", 4), "-38\t");
  }
  EXPECT_FALSE(fs::exists(base + "/made"));
}

TEST_F(VozoDirHostile, DirectoryHandlesAndLimits) {
  for (const char* path : {"/..", "/uplink", "/abslink", "/dir/up", "../outside"}) {
    SCOPED_TRACE(path);
    Answer a = c->call(41, [&](blob_buf& b) {
      b.add_string("path", path);
      b.add_string("pattern", "");
    });
    EXPECT_EQ(a.status, VOZO_SRV_ERR);
    EXPECT_EQ(a.eno, -38) << a.estr;
  }
  // A bounded number of open directories per session (many small
  // requests: no waiting for delayed acknowledgements).
  int one = 1;
  setsockopt(c->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int opened = 0;
  Answer last;
  for (int i = 0; i < 300; ++i) {
    last = c->call(
        45,
        [](blob_buf& b) {
          b.add_string("path", "/dir");
          b.add_string("pattern", "");
          b.add_i32("flag", 0);
        },
        {{"fd", BLOB_ATTR_INT64}});
    if (last.status != VOZO_OK) break;
    ++opened;
  }
  EXPECT_EQ(opened, 256);
  EXPECT_EQ(last.status, VOZO_SRV_ERR);
  // Unknown handles and absurd lengths are refused.
  Answer r = c->call(44, [](blob_buf& b) {
    b.add_i64("fd", 99999);
    b.add_i32("len", 65536);
  });
  EXPECT_EQ(r.status, VOZO_SRV_ERR);
  r = c->call(44, [](blob_buf& b) {
    b.add_i64("fd", 1);
    b.add_i32("len", -5);
  });
  EXPECT_EQ(r.status, VOZO_SRV_ERR);
  EXPECT_EQ(c->call(43, [](blob_buf& b) { b.add_i64("fd", 99999); }).status, VOZO_SRV_ERR);
  // Batch sizes and calls without a batch.
  EXPECT_EQ(text(10130, "1073741824\t2000\t1\tffffffff\tffffffff\t1a4\t1ed").status, VOZO_SRV_ERR);
  EXPECT_EQ(text(10130, "-4\t2000\t1\tffffffff\tffffffff\t1a4\t1ed").status, VOZO_SRV_ERR);
  EXPECT_EQ(text(10130, "65536x\t2000\t1\tffffffff\tffffffff\t1a4\t1ed").status, VOZO_SRV_ERR);
  EXPECT_EQ(text(10130, "65536\t2000\t1\tffffffff\tffffffff\t1a4").status, VOZO_SRV_ERR);
  // Enumeration texts are read strictly too.
  EXPECT_EQ(text(10120, "/dir\tzz\t500").status, VOZO_SRV_ERR);
  EXPECT_EQ(text(10120, "/dir\t0\t5e3").status, VOZO_SRV_ERR);
  EXPECT_EQ(text(10120, "\\0\t0\t500").status, VOZO_SRV_ERR);
  EXPECT_EQ(text(10120, "/dir\t0\t500\t\t\t\t\t\textra").status, VOZO_SRV_ERR);
  EXPECT_EQ(text(10136, "/dir\tfile\\n").status, VOZO_SRV_ERR);
  EXPECT_EQ(text(10132, "").status, VOZO_SRV_ERR);
  EXPECT_TRUE(fs::exists(root + "/dir/file"));
}

}  // namespace
