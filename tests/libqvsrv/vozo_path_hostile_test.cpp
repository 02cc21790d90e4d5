// Hostile requests for the path and hash commands of a real vozo, sent as
// raw text commands: names with "..", absolute names and links planted
// inside the tree that lead outside are refused and nothing outside the
// root is created, changed or removed; malformed numbers, unknown file
// descriptors and ranges beyond the limits get an error answer.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_dir.h"
#include "e2e/vozo_util.h"
#include "libpal/err/verr.h"
#include "libqvsd/vozo_cmd.h"

namespace {

namespace fs = std::filesystem;
using e2e::Answer;

// The metadata fields of 10038 and 10040 for a file with mode 0777, owner
// 4242 and modification time 1234567.
constexpr const char* kMeta = "\t2\t81ff\t0\t1\t12d687\t12d687\t4242\t4242";
constexpr const char* kDirMeta = "\t1\t41ff\t0\t1\t12d687\t12d687\t4242\t4242";
constexpr const char* kLinkMeta = "\t258\ta1ff\t0\t1\t12d687\t12d687\t4242\t4242";

class VozoPathHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    base = top.path();
    root = base + "/root";
    out = base + "/outside";
    fs::create_directories(root + "/dir");
    fs::create_directories(out + "/sub");
    top.write("outside/secret", "do not touch", 0600);
    top.write("root/dir/in", "inside", 0644);
    fs::create_symlink(out + "/secret", root + "/abslink");
    fs::create_symlink("../outside", root + "/uplink");
    fs::create_symlink("/", root + "/slash");
    v = std::make_unique<e2e::Vozo>(std::vector<std::string>{"root=" + root, "anonymous=1"});
    c = std::make_unique<e2e::Client>(v->port());
    ASSERT_EQ(c->login1(":", "").status, VOZO_OK);
    snapshot = outside_state();
  }

  // Every entry below outside/ with its type, mode, owner, times and
  // extended attribute names: what no request may change.
  std::string outside_state() const {
    std::string s;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      struct stat st {};
      lstat(e.path().c_str(), &st);
      char xa[256] = {};
      llistxattr(e.path().c_str(), xa, sizeof xa);
      s += e.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
           std::to_string(st.st_atim.tv_sec) + " " + std::string(xa) + "\n";
    }
    struct stat st {};
    lstat(out.c_str(), &st);
    return s + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "\n";
  }

  // Opens `path` for reading with command 10; the descriptor.
  int64_t open_read(const std::string& path) {
    Answer a = c->call(
        10,
        [&](blob_buf& b) {
          b.add_string("path", path);
          b.add_i64("mode", 1);
        },
        {{"fd", BLOB_ATTR_INT64}});
    EXPECT_EQ(a.status, VOZO_OK) << a.estr;
    return a.status == VOZO_OK ? blobmsg_get_i64(a.tb[0]) : -1;
  }

  Answer hash(int64_t fd, int code, const std::string& text, int olen = 0x80000) {
    return c->call(
        8,
        [&](blob_buf& b) {
          b.add_i64("fd", fd);
          b.add_i32("cmd", code);
          b.add_binary("data", text.c_str(), text.size() + 1);
          b.add_i32("olen", olen);
        },
        {{"data", BLOB_ATTR_BINARY}});
  }

  temp_dir top;
  std::string base, root, out, snapshot;
  struct stat st_ {};
  std::unique_ptr<e2e::Vozo> v;
  std::unique_ptr<e2e::Client> c;
};

TEST_F(VozoPathHostile, PathsLeadingOutAreRefusedForEveryCommand) {
  struct tcase {
    int code;
    std::string text;
  };
  std::vector<tcase> cases;
  for (const char* p : {"/../outside/new", "../outside/new", "/dir/../../outside/new", "/uplink/new",
                        "/uplink/sub/new", "/slash" "/tmp/zidi_escape", "/abslink/x"}) {
    const std::string path = p;
    cases.push_back({VOZO_CODE_CREATE, path + "\t" + kMeta});
    cases.push_back({VOZO_CODE_CREATE, path + "\t" + kDirMeta});
    cases.push_back({VOZO_CODE_CREATE, path + "\tsecret" + kLinkMeta});
    cases.push_back({VOZO_CODE_CREATE_ZZ, path + "\\0\\0\t" + kMeta});
    cases.push_back({VOZO_CODE_MKDIRS, path + "/deeper"});
  }
  for (const char* p : {"/../outside/secret", "/uplink/secret", "/uplink/sub", "/dir/../../outside",
                        "/slash" "/etc/passwd"}) {
    const std::string path = p;
    cases.push_back({VOZO_CODE_SET_META, path + kMeta});
    cases.push_back({VOZO_CODE_LUTIME, path + "\t1\t2\t3\t0\t0\t0"});
    cases.push_back({VOZO_CODE_UTIME, path + "\t1\t2\t3\t0\t0\t0"});
    cases.push_back({VOZO_CODE_REMOVE2, path + "\t0"});
    cases.push_back({VOZO_CODE_RMDIR2, path + "\t0"});
    cases.push_back({VOZO_CODE_CREATE_ZZ, path + "\\0X\\0tag\\0\\0\t" + kMeta});
  }
  // A time change that follows a link may not follow one out.
  cases.push_back({VOZO_CODE_UTIME, "/abslink\t1\t2\t3\t0\t0\t0"});
  cases.push_back({VOZO_CODE_UTIME, "/uplink\t1\t2\t3\t0\t0\t0"});
  for (const tcase& t : cases) {
    SCOPED_TRACE(std::to_string(t.code) + " " + t.text);
    Answer a = c->text(t.code, t.text);
    EXPECT_EQ(a.status, VOZO_SRV_ERR);
    EXPECT_EQ(a.eno, VERR_ACCESS_DENIED) << a.estr;
  }
  EXPECT_EQ(outside_state(), snapshot);
  EXPECT_FALSE(fs::exists("/tmp/zidi_escape"));
}

TEST_F(VozoPathHostile, LinksInsideTheTreeAreChangedAsLinks) {
  // Metadata, times, an attribute: the link itself or a refusal, never the
  // file outside.
  for (const char* p : {"/abslink", "/uplink"}) {
    SCOPED_TRACE(p);
    c->text(VOZO_CODE_SET_META, std::string(p) + kMeta);
    c->text(VOZO_CODE_LUTIME, std::string(p) + "\t1\t2\t3\t0\t0\t0");
    Answer x = c->text(VOZO_CODE_CREATE_ZZ, std::string(p) + "\\0X\\0tag\\0\\0\t" + kMeta);
    EXPECT_EQ(x.status, VOZO_SRV_ERR);
  }
  EXPECT_EQ(lstat((root + "/abslink").c_str(), &st_), 0);
  EXPECT_EQ(st_.st_uid, 4242u);  // the link's own owner changed
  EXPECT_EQ(st_.st_mtim.tv_sec, 2);
  // Removing links removes the links only.
  EXPECT_EQ(c->text(VOZO_CODE_REMOVE2, "/abslink\t0").status, VOZO_OK);
  EXPECT_EQ(c->text(VOZO_CODE_RMDIR2, "/uplink\t0").status, VOZO_OK);
  EXPECT_FALSE(fs::is_symlink(root + "/abslink"));
  EXPECT_FALSE(fs::is_symlink(root + "/uplink"));
  EXPECT_EQ(outside_state(), snapshot);
  // A file created where a link stood replaces the link, never writes
  // through it.
  fs::create_symlink(out + "/secret", root + "/dir/trap");
  EXPECT_EQ(c->text(VOZO_CODE_CREATE, std::string("/dir/trap\t") + kMeta).status, VOZO_OK);
  EXPECT_FALSE(fs::is_symlink(root + "/dir/trap"));
  EXPECT_EQ(outside_state(), snapshot);
}

TEST_F(VozoPathHostile, TheRootItselfIsNeverRemoved) {
  for (const char* p : {"/", "", "/.", "/dir/..", "."}) {
    for (int code : {VOZO_CODE_REMOVE2, VOZO_CODE_RMDIR2}) {
      SCOPED_TRACE(std::string(p) + " " + std::to_string(code));
      Answer a = c->text(code, std::string(p) + "\t0");
      EXPECT_EQ(a.status, VOZO_SRV_ERR);
      EXPECT_EQ(a.eno, VERR_INVALID_PARAMETER);
    }
  }
  EXPECT_TRUE(fs::exists(root + "/dir/in"));
}

TEST_F(VozoPathHostile, MalformedArgumentsAreRefused) {
  const std::pair<int, std::string> cases[] = {
      {VOZO_CODE_CREATE, "/x"},
      {VOZO_CODE_CREATE, std::string("/x\t") + "\t2\t81ff\t0\t1\t1\t1\t-1\t0"},
      {VOZO_CODE_CREATE, std::string("/x\t") + "\t2\t81ff\t0\t1\t1\t1\t99999999999\t0"},
      {VOZO_CODE_CREATE, std::string("/x\t") + "\t2\t81ff\t0\tzz\t1\t1\t0\t0"},
      {VOZO_CODE_CREATE, std::string("/x\t") + "\t2\t81ff\t0\t1\t1\t8000000000000000\t0\t0"},
      {VOZO_CODE_CREATE, std::string("/x\\0y\t") + kMeta},
      {VOZO_CODE_SET_META, "/dir/in\t2\t1ff"},
      {VOZO_CODE_LUTIME, "/dir/in\t1\t2\t3\t0\t1000000000\t0"},
      {VOZO_CODE_LUTIME, "/dir/in\t1\t2"},
      {VOZO_CODE_LUTIME, "/dir/in\t18446744073709551615\t2\t3\t0\t0\t0"},
      {VOZO_CODE_REMOVE2, "/dir/in"},
      {VOZO_CODE_REMOVE2, "/dir/in\tx"},
      {VOZO_CODE_MKDIRS, std::string(5000, 'a')},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(std::to_string(code) + " " + text.substr(0, 60));
    Answer a = c->text(code, text);
    EXPECT_EQ(a.status, VOZO_SRV_ERR);
    EXPECT_EQ(a.eno, VERR_INVALID_PARAMETER) << a.estr;
  }
  EXPECT_FALSE(fs::exists(root + "/x"));
  EXPECT_TRUE(fs::exists(root + "/dir/in"));
}

TEST_F(VozoPathHostile, HashOnUnknownDescriptorsAndBeyondTheLimits) {
  // Unknown descriptors, with and without a start.
  for (int64_t fd : {0, 1, 99, -1}) {
    SCOPED_TRACE(fd);
    Answer a = hash(fd, VOZO_CODE_HASH_INIT, "63\t32\t65536\t1\tpxxh3");
    EXPECT_EQ(a.eno, VERR_INVALID_HANDLE);
    EXPECT_EQ(hash(fd, VOZO_CODE_HASH_BLOCK, "0\t65536").eno, VERR_INVALID_HANDLE);
  }
  top.write("root/f", std::string(300000, 'q'));
  const int64_t fd = open_read("/f");
  ASSERT_GT(fd, 0);
  char hex[32];
  snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(fd));
  const std::string h = hex;
  EXPECT_EQ(hash(fd, VOZO_CODE_HASH_BLOCK, "0\t65536").eno, VERR_INVALID_HANDLE);  // no start yet
  const std::pair<std::string, int> starts[] = {
      {h + "\t32\t65536\t1", VERR_INVALID_PARAMETER},               // no names
      {h + "\t32\t65536\t1\tfoo", VERR_NOT_SUPPORTED},              // no known name
      {h + "\t32\t65536\t2\tpxxh3", VERR_INVALID_PARAMETER},        // flag
      {h + "\t-1\t65536\t1\tpxxh3", VERR_INVALID_PARAMETER},        // count
      {h + "\t32\t0\t1\tpxxh3", VERR_OUT_OF_RANGE},                 // block size 0
      {h + "\t1\t8388608\t1\tpxxh3", VERR_OUT_OF_RANGE},            // block above 4 MiB
      {h + "\t2048\t65536\t1\tpxxh3", VERR_OUT_OF_RANGE},           // 128 MiB ranges
      {h + "\t512\t65536\t0\tmd5", VERR_OUT_OF_RANGE},              // 32 MiB, buffered
      {h + "\t60000\t1024\t1\tpsha512", VERR_OUT_OF_RANGE},         // records beyond a reply
      {"7fff\t32\t65536\t1\tpxxh3", VERR_INVALID_HANDLE},           // another fd in the text
  };
  for (const auto& [text, eno] : starts) {
    SCOPED_TRACE(text);
    Answer a = hash(fd, VOZO_CODE_HASH_INIT, text);
    EXPECT_EQ(a.eno, eno) << a.estr;
  }
  ASSERT_EQ(hash(fd, VOZO_CODE_HASH_INIT, h + "\t4\t65536\t1\tpxxh3").status, VOZO_OK);
  const std::pair<std::string, int> ranges[] = {
      {"0\t262145", -1},                             // above block count x size
      {"-1\t65536", VERR_OUT_OF_RANGE},
      {"9223372036854775807\t65536", VERR_OUT_OF_RANGE},
      {"0\t4294967296", VERR_INVALID_PARAMETER},
      {"0", VERR_INVALID_PARAMETER},
      {"300000\t65536", VERR_EOF},
      {"1000000\t65536", VERR_EOF},
  };
  for (const auto& [text, eno] : ranges) {
    SCOPED_TRACE(text);
    Answer a = hash(fd, VOZO_CODE_HASH_BLOCK, text);
    EXPECT_EQ(a.status, VOZO_SRV_ERR);
    EXPECT_EQ(a.eno, eno) << a.estr;
  }
  // A range that fits works after all the refusals; its records come back
  // only when the reply may hold them.
  Answer ok = hash(fd, VOZO_CODE_HASH_BLOCK, "0\t262144");
  ASSERT_EQ(ok.status, VOZO_OK) << ok.estr;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blobmsg_data(ok.tb[0]))).substr(0, 6), "pxxh3 ");
  ASSERT_EQ(hash(fd, VOZO_CODE_HASH_BLOCK, "0\t262144", 10).status, VOZO_OK);
  EXPECT_EQ(hash(fd, VOZO_CODE_HASH_RECORDS, "3").eno, VERR_BUFFER_OVERFLOW);  // 4 digests
  EXPECT_EQ(hash(fd, VOZO_CODE_HASH_RECORDS, "-3").eno, VERR_INVALID_PARAMETER);
  EXPECT_EQ(hash(fd, VOZO_CODE_HASH_RECORDS, "4").status, VOZO_OK);
}

}  // namespace
