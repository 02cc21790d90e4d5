// File-system queries against a real vozo: stat, lstat, statfs and the
// stat line equal what the local system says, and no path a client names
// reaches outside the served root.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"
#include "e2e/vozo_util.h"
#include "libpal/os/statfs.h"
#include "libqvsd/vozo_cli.h"
#include "libqvsd/vozo_cli_info.h"

namespace {

using e2e::Answer;
using e2e::Client;
using e2e::Vozo;

// Compares what a running vozo answers about files with what the local system calls say about the
// same files. The fixture builds a served root with links that lead out of it, starts a daemon on
// it and logs one client in. A test then sends a path under a command number, takes the decoded
// fields and holds them against its own stat, lstat or statfs. Fields are read by their position
// in the policy table, so the order of kStatPolicy and the indexes in expect_same must change
// together. The path tests turn this round and require the same refusal code for names that lead
// outside.
const std::vector<blobmsg_policy> kStatPolicy = {
    {"type", BLOB_ATTR_INT32},        {"attrib_mode", BLOB_ATTR_INT32},  {"uid", BLOB_ATTR_INT32},
    {"gid", BLOB_ATTR_INT32},         {"len", BLOB_ATTR_INT64},          {"time_access", BLOB_ATTR_INT64},
    {"time_write", BLOB_ATTR_INT64},  {"time_create", BLOB_ATTR_INT64},  {"time_access_ns", BLOB_ATTR_INT32},
    {"time_write_ns", BLOB_ATTR_INT32}, {"time_create_ns", BLOB_ATTR_INT32}, {"st_nlink", BLOB_ATTR_INT64},
    {"st_dev", BLOB_ATTR_INT64},      {"st_rdev", BLOB_ATTR_INT64},      {"st_ino", BLOB_ATTR_INT64},
    {"st_blksize", BLOB_ATTR_INT64},  {"st_blocks", BLOB_ATTR_INT64},
};

// Gives each test a fresh tree, daemon and logged-in client. Members are destroyed in reverse
// order of declaration: first the client, then the daemon, then the directory it serves. Keep top
// above v and v above c.
class VozoFs : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    // root/ holds a file, a directory, a link inside and three ways out;
    // outside/ next to it holds what must stay out of reach.
    base_ = top.path();
    root = base_ + "/root";
    fs::create_directories(root + "/dir/sub");
    fs::create_directories(base_ + "/outside");
    top.write("root/dir/file.txt", std::string(12345, 'x'), 0640);
    top.write("outside/secret", "do not serve", 0600);
    fs::create_symlink("dir/file.txt", root + "/inlink");
    fs::create_symlink(base_ + "/outside/secret", root + "/abslink");
    fs::create_symlink("../outside", root + "/uplink");
    fs::create_symlink("/", root + "/slash");
    v = std::make_unique<Vozo>(std::vector<std::string>{"root=" + root, "anonymous=1"});
    c = std::make_unique<Client>(v->port());
    // The daemon runs with anonymous=1, which is why the user ":" with an empty password logs in.
    // A fatal failure here makes gtest skip the test body, so no test runs on a client that is not
    // logged in.
    ASSERT_EQ(c->login1(":", "").status, VOZO_OK);
  }

  // The command number is a parameter so that one path can be put through several commands. The
  // out-of-root test also sends command 5 through here, whose answer has other fields than
  // kStatPolicy; that works because it reads only status and eno.
  Answer stat_cmd(int cmd, const std::string& path) {
    return c->call(cmd, [&](blob_buf& b) { b.add_string("path", path); }, kStatPolicy);
  }

  temp_dir top;
  std::string base_, root;
  std::unique_ptr<Vozo> v;
  std::unique_ptr<Client> c;
};

// Leaves the type in tb[0] to the caller, because struct stat has no such field. The access and
// create times and the device numbers are not compared here. ASSERT_EQ returns from this helper
// before any field of a refused answer is read.
void expect_same(const Answer& a, const struct stat& st) {
  ASSERT_EQ(a.status, VOZO_OK) << a.estr;
  // The cast lets all 32 bits count as unsigned, so an id above 0x7fffffff would still compare
  // equal to the local value.
  EXPECT_EQ(static_cast<uint32_t>(blobmsg_get_i32(a.tb[1])), st.st_mode);
  EXPECT_EQ(static_cast<uint32_t>(blobmsg_get_i32(a.tb[2])), st.st_uid);
  EXPECT_EQ(static_cast<uint32_t>(blobmsg_get_i32(a.tb[3])), st.st_gid);
  EXPECT_EQ(blobmsg_get_i64(a.tb[4]), st.st_size);
  EXPECT_EQ(blobmsg_get_i64(a.tb[6]), st.st_mtim.tv_sec);
  EXPECT_EQ(blobmsg_get_i32(a.tb[9]), st.st_mtim.tv_nsec);
  EXPECT_EQ(blobmsg_get_i64(a.tb[11]), static_cast<int64_t>(st.st_nlink));
  EXPECT_EQ(blobmsg_get_i64(a.tb[14]), static_cast<int64_t>(st.st_ino));
  EXPECT_EQ(blobmsg_get_i64(a.tb[16]), st.st_blocks);
}

TEST_F(VozoFs, StatAndLstatEqualTheLocalAnswers) {
  struct stat st;
  ASSERT_EQ(stat((root + "/dir/file.txt").c_str(), &st), 0);
  // On a plain file stat and lstat agree, so the one local record serves all three commands.
  for (int cmd : {6, 7, 28}) {
    SCOPED_TRACE(cmd);
    Answer a = stat_cmd(cmd, "/dir/file.txt");
    expect_same(a, st);
    EXPECT_EQ(blobmsg_get_i32(a.tb[0]), 2);  // a file
  }
  // A link inside the tree: stat follows it, lstat does not.
  expect_same(stat_cmd(6, "/inlink"), st);
  struct stat lst;
  ASSERT_EQ(lstat((root + "/inlink").c_str(), &lst), 0);
  Answer l = stat_cmd(28, "/inlink");
  expect_same(l, lst);
  // 0x102 is 0x100 for the link plus 2 for the file it leads to. The same value is the decimal 258
  // at the start of the stat line in the next test.
  EXPECT_EQ(blobmsg_get_i32(l.tb[0]), 0x102);  // a file with the link bit
  // The root itself, by "/" and by "".
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  // "/dir/.." goes down one level and up one, which ends at the root and is allowed. Only a path
  // that climbs above the root is refused, as "/.." is in the test further down.
  for (const char* p : {"/", "", "/dir/.."}) {
    SCOPED_TRACE(p);
    Answer a = stat_cmd(7, p);
    expect_same(a, st);
    EXPECT_EQ(blobmsg_get_i32(a.tb[0]), 1);
  }
}

TEST_F(VozoFs, StatLineOfAPath) {
  struct stat st;
  ASSERT_EQ(lstat((root + "/inlink").c_str(), &st), 0);
  std::string line;
  Answer a = c->text_reply(10006, "/inlink\t0", &line);
  ASSERT_EQ(a.status, VOZO_OK) << a.estr;
  char expect[512];
  // The order is type, mode, owner and group, then the seconds of three times, the size, the
  // nanoseconds of the same times, link count, devices, inode and blocks. The link's own name and
  // its target close the line. The numbers come from lstat, so the size is the length of the
  // target text and not 12345.
  snprintf(expect, sizeof expect, "258\t%u\t%u\t%u\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\tinlink\tdir/file.txt",
           st.st_mode, st.st_uid, st.st_gid, st.st_atim.tv_sec, st.st_mtim.tv_sec, st.st_ctim.tv_sec, st.st_size,
           st.st_atim.tv_nsec, st.st_mtim.tv_nsec, st.st_ctim.tv_nsec, st.st_nlink, st.st_dev, st.st_rdev,
           st.st_ino, st.st_blksize, st.st_blocks);
  EXPECT_EQ(line, expect);
  Answer missing = c->text_reply(10006, "/no/such\t0", nullptr);
  EXPECT_EQ(missing.status, VOZO_SRV_ERR);
  // Both "no" and "such" below it are missing, and either of the two codes passes.
  EXPECT_TRUE(missing.eno == -102 || missing.eno == -103) << missing.eno;
}

TEST_F(VozoFs, StatfsEqualsTheLocalReport) {
  // One local record of the root serves all paths, because they lie on the same file system.
  os_statfs_rec local;
  ASSERT_EQ(os_statfs(root.c_str(), &local), 0);
  // The last path does not exist, yet it must get the same figures as the root instead of an
  // error. Command 5 thus differs from the stat commands, which need the object to be there.
  for (const char* p : {"/", "/dir/sub", "/not/made/yet"}) {
    SCOPED_TRACE(p);
    Answer a = c->call(5, [&](blob_buf& b) { b.add_string("path", p); },
                       {{"flags", BLOB_ATTR_INT32}, {"name_len", BLOB_ATTR_INT32}, {"avail_bytes", BLOB_ATTR_INT64},
                        {"free_bytes", BLOB_ATTR_INT64}, {"total_bytes", BLOB_ATTR_INT64},
                        {"fs_name", BLOB_ATTR_STRING}, {"vol_name", BLOB_ATTR_STRING}});
    ASSERT_EQ(a.status, VOZO_OK) << a.estr;
    EXPECT_EQ(static_cast<uint32_t>(blobmsg_get_i32(a.tb[0])), local.flags);
    EXPECT_EQ(static_cast<uint32_t>(blobmsg_get_i32(a.tb[1])), local.name_max);
    EXPECT_EQ(blobmsg_get_i64(a.tb[4]), local.total_bytes);
    // Free space moves with other work on the machine: same order only.
    EXPECT_NEAR(static_cast<double>(blobmsg_get_i64(a.tb[3])), static_cast<double>(local.free_bytes), 64e6);
    EXPECT_STREQ(blobmsg_get_string(a.tb[5]), local.fs_type.c_str());
    EXPECT_STREQ(blobmsg_get_string(a.tb[6]), "");
  }
}

TEST_F(VozoFs, NothingOutsideTheRootIsReached) {
  // Each of these would name something outside the root if resolved as a
  // plain path; each must be refused, whatever the command.
  const char* paths[] = {"/..",          "/../outside/secret", "..",          "/dir/../../outside",
                         "/dir/sub/../../../outside/secret", "/abslink", "/uplink/secret", "/uplink",
                         "/slash",       "/slash/etc/passwd"};
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    // These three follow a link in the last place too, so "/abslink", "/uplink" and "/slash" are
    // refused as well as the paths that run through them.
    for (int cmd : {5, 6, 7}) {
      SCOPED_TRACE(cmd);
      Answer a = stat_cmd(cmd, p);
      EXPECT_EQ(a.status, VOZO_SRV_ERR);
      EXPECT_EQ(a.eno, -38) << a.estr;
    }
    // "/slash" is compared as a whole, so "/slash/etc/passwd" still goes through the checks below.
    // There the link stands in the middle of the path, and even lstat would have to walk through
    // it to answer.
    if (std::string(p).find("link") == std::string::npos && std::string(p) != "/slash") {
      // lstat refuses the same paths; of a link itself it may answer (the
      // link lives inside), so those are left out here.
      Answer l = stat_cmd(28, p);
      EXPECT_EQ(l.status, VOZO_SRV_ERR);
      EXPECT_EQ(l.eno, -38) << l.estr;
      Answer t = c->text_reply(10006, std::string(p) + "\t0", nullptr);
      EXPECT_EQ(t.status, VOZO_SRV_ERR);
      EXPECT_EQ(t.eno, -38) << t.estr;
    }
  }
  // An absolute link is answered as the link it is, never as its target.
  Answer l = stat_cmd(28, "/abslink");
  ASSERT_EQ(l.status, VOZO_OK);
  struct stat secret;
  ASSERT_EQ(stat((base_ + "/outside/secret").c_str(), &secret), 0);
  // Link and target lie in the same temporary tree, where two different objects have different
  // inode numbers. An equal number would mean that the link had been followed.
  EXPECT_NE(blobmsg_get_i64(l.tb[14]), static_cast<int64_t>(secret.st_ino));
}

TEST_F(VozoFs, OwnerLookups) {
  std::string id;
  // The request is a kind, a tab and a name, and the reply is the bare number as text. Root has
  // the id 0 as user and as group on Linux.
  ASSERT_EQ(c->text_reply(12, "uid\troot", &id).status, VOZO_OK);
  EXPECT_EQ(id, "0");
  ASSERT_EQ(c->text_reply(12, "gid\troot", &id).status, VOZO_OK);
  EXPECT_EQ(id, "0");
  EXPECT_EQ(c->text_reply(12, "uid\tno_such_user_here", nullptr).status, VOZO_SRV_ERR);
  // The name exists, so it is the unknown kind that must cause the refusal.
  EXPECT_EQ(c->text_reply(12, "shoe\troot", nullptr).status, VOZO_SRV_ERR);
}

TEST_F(VozoFs, InformationCodecNoopAndUnknownCommands) {
  Answer info = c->call(4, [](blob_buf& b) { b.add_string("param", ""); }, {{"info", BLOB_ATTR_STRING}});
  ASSERT_EQ(info.status, VOZO_OK);
  std::string text = blobmsg_get_string(info.tb[0]);
  // The search includes the brackets and the line end, so a longer version such as 1.9.01 would
  // not match. This daemon was given no version= option; VozoVersion below covers the set one.
  EXPECT_NE(text.find("ver=[1.9.0]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("plat=[linux]\n"), std::string::npos) << text;
  EXPECT_EQ(c->text(10002, "").status, VOZO_OK);
  EXPECT_EQ(c->text(10001, "lz4").status, VOZO_OK);
  EXPECT_EQ(c->text(10001, "none").status, VOZO_OK);
  // An unknown codec name is an error answer only; the requests after it use the same session.
  EXPECT_EQ(c->text(10001, "zstd").status, VOZO_SRV_ERR);
  // An unknown number must get a proper error answer with a code and a text, not a closed
  // connection. The check after the loop does the same for a text command.
  for (int cmd : {0, 60, 99, 255}) {
    SCOPED_TRACE(cmd);
    Answer u = c->call(cmd, [](blob_buf& b) { b.add_string("path", "/"); });
    EXPECT_EQ(u.status, VOZO_SRV_ERR);
    EXPECT_NE(u.eno, 0);
    EXPECT_EQ(u.estr, "unsupported");
  }
  Answer t = c->text(10999, "");
  EXPECT_EQ(t.estr, "unsupported");
  // The session goes on.
  EXPECT_EQ(stat_cmd(6, "/dir").status, VOZO_OK);
}

// The client's block-device call against the daemon: one "name<TAB>bytes"
// line for each device the kernel lists, in name order.
TEST_F(VozoFs, BlockDevicesThroughTheClientContext) {
  errp e;
  auto cli = vozo_cli_connect(("qvp://127.0.0.1:" + std::to_string(v->port()) + "/").c_str(), &e);
  ASSERT_NE(cli, nullptr) << e.msg;
  std::string text;
  ASSERT_EQ(cli_lsblk(cli.get(), &text), VOZO_OK);
  std::vector<std::string> names;
  // With an error code argument the iterator does not throw. If /sys/block cannot be opened the
  // loop sees no entries, and the expected text is empty.
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/sys/block", ec)) names.push_back(d.path().filename());
  // A directory is read in no fixed order, while the answer is expected in name order.
  std::sort(names.begin(), names.end());
  std::string expect;
  for (const std::string& n : names) {
    std::ifstream in("/sys/block/" + n + "/size");
    unsigned long long sectors = 0;
    in >> sectors;
    // The kernel gives this size in units of 512 bytes whatever the device's own block size is, so
    // 2048 becomes 1048576 bytes. A size that cannot be read stays 0.
    expect += n + "\t" + std::to_string(sectors * 512) + "\n";
  }
  EXPECT_EQ(text, expect);
  vozo_cli_exit(std::move(cli));
}

// Starts its own daemon instead of using the fixture, because the version is an option given at
// the start.
TEST(VozoVersion, ReportsTheConfiguredVersion) {
  temp_dir root;
  Vozo v({"root=" + root.path(), "anonymous=1", "version=1.7.8"});
  Client c(v.port());
  ASSERT_EQ(c.login1(":", "").status, VOZO_OK);
  Answer info = c.call(4, [](blob_buf& b) { b.add_string("param", ""); }, {{"info", BLOB_ATTR_STRING}});
  ASSERT_EQ(info.status, VOZO_OK);
  EXPECT_NE(std::string(blobmsg_get_string(info.tb[0])).find("ver=[1.7.8]\n"), std::string::npos);
}

}  // namespace
