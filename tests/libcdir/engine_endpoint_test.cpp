// The endpoint adapter's local branch on real directories: classification
// of a side, the directory reader with its create-root flag and its waiting
// rules (time-out -40, early end on a stop), the batch handle, and the
// file-data handle with metadata and block hashing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../e2e/e2e_tree.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint.h"
#include "libcdir/endpoint_bfile.h"
#include "libcdir/endpoint_mfile.h"
#include "libcdir/endpoint_rdir.h"
#include "libpal/basic/clock.h"
#include "libpal/hash/file_hash.h"
#include "librdir/mfile.h"

namespace {

using e2e::TempDir;
namespace fs = std::filesystem;

// Adds two NUL bytes to the path's own length. Together with the terminator of c_str(), a callee
// finds three NULs after the text.
std::string zz(const std::string& path) { return path + std::string(2, '\0'); }

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.err = &err_;
    // In milliseconds. A side set up with time-out 0 takes its value from here: 5000 / 1000 gives
    // the 5 seconds checked in the classification test.
    ctx_.max_read_timeout = 5000;
    ctx_.start_ms = os_clock_ms();
  }
  TempDir dir_;
  // Declared before ctx_, which holds a pointer to it. Members are destroyed in reverse order, so
  // the error record outlives the context.
  errp err_;
  libcdir_ctx ctx_;
};

TEST_F(Endpoint, LocalSidesAreClassified) {
  fs::create_directories(dir_.path() + "/d");
  e2e::write_file(dir_.path() + "/f", "12345");
  struct Case {
    std::string text;
    std::string root;
    uint8_t not_exist, is_dir;
  };
  // A doubled slash, a trailing "/./" and a backslash all lead to the same root, while the text as
  // given is kept in url.
  const std::vector<Case> cases{
      {dir_.path() + "/d", dir_.path() + "/d", 0, 1},
      {dir_.path() + "//d/./", dir_.path() + "/d", 0, 1},
      {dir_.path() + "\\d", dir_.path() + "/d", 0, 1},
      {dir_.path() + "/f", dir_.path() + "/f", 0, 0},
      {dir_.path() + "/a:b", dir_.path() + "/a:b", 1, 0},  // a colon does not make a URL
      {dir_.path() + "/none/deeper", dir_.path() + "/none/deeper", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    cdir_side side;
    // A missing path is not a failure of the call: it returns 0, sets not_exist and leaves the
    // reason in the error record.
    ASSERT_EQ(url_init_and_get_info(&ctx_, &side, c.text.c_str(), 0, &err_), 0);
    EXPECT_EQ(side.is_local, 1);
    EXPECT_EQ(side.is_posix, 1);
    EXPECT_EQ(side.root, c.root);
    EXPECT_EQ(side.url, c.text);
    EXPECT_EQ(side.not_exist, c.not_exist);
    EXPECT_EQ(side.is_dir, c.is_dir);
    EXPECT_EQ(side.read_timeout, 5u);
    // Has to hold for the missing paths too, even for one whose parent directory does not exist.
    EXPECT_GT(side.statfs.total_bytes, 0);
    if (c.not_exist != 0) {
      EXPECT_EQ(err_.code, VERR_FILE_NOT_FOUND);
    }
  }
  cdir_side file_side;
  // A time-out other than 0 takes precedence over the context's maximum, so read_timeout is 9 and
  // not 5.
  ASSERT_EQ(url_init_and_get_info(&ctx_, &file_side, (dir_.path() + "/f").c_str(), 9, &err_), 0);
  EXPECT_EQ(file_side.root_stat.size, 5);
  EXPECT_EQ(file_side.read_timeout, 9u);

  // A relative path is taken from the working directory.
  cdir_side rel;
  ASSERT_EQ(url_init_and_get_info(&ctx_, &rel, "some/rel", 0, &err_), 0);
  EXPECT_EQ(rel.root, fs::current_path().string() + "/some/rel");
}

TEST_F(Endpoint, DestinationResolvesTheDefaultOwner) {
  ctx_.default_uname = "root";
  ctx_.default_gname = "root";
  ASSERT_EQ(url_init_and_get_info(&ctx_, &ctx_.dst, dir_.path().c_str(), 0, &err_), 0);
  EXPECT_EQ(ctx_.default_uid, 0u);
  EXPECT_EQ(ctx_.default_gid, 0u);
  // The source side never resolves owners.
  libcdir_ctx other;
  // The same unknown name is used for both calls. Passing the context's src succeeds and passing
  // its dst fails, so the side that is handed over decides whether names are looked up.
  other.default_uname = "no_such_user_zq";
  EXPECT_EQ(url_init_and_get_info(&other, &other.src, dir_.path().c_str(), 0, &err_), 0);
  EXPECT_EQ(url_init_and_get_info(&other, &other.dst, dir_.path().c_str(), 0, &err_), -1);
  EXPECT_STREQ(errp_str(&err_), "uid name=[no_such_user_zq] not exist");
}

TEST_F(Endpoint, RemoteTextWithoutADaemonFailsToConnect) {
  // Port 9 (discard) has no listener here: every mode tries to connect and
  // fails with the connection's error.
  ctx_.mode = LIBCDIR_MODE_COPY;
  cdir_side side;
  EXPECT_EQ(url_init_and_get_info(&ctx_, &side, "qvp://u:p@127.0.0.1:9/x", 0, &err_), -1);
  // Set although the call failed: the text is classed as remote before the connection is tried.
  EXPECT_EQ(side.is_local, 0);
  EXPECT_NE(err_.code, 0);
  EXPECT_NE(err_.code, VERR_NOT_IMPLEMENTED);
  EXPECT_EQ(vbfile_init(&ctx_, "qvp://u:p@127.0.0.1:9/x", &err_), nullptr);
  EXPECT_NE(err_.code, 0);
}

TEST_F(Endpoint, ReaderCreatesAMissingRootAndListsIt) {
  const std::string root = dir_.path() + "/x/y/z";
  ASSERT_EQ(url_init_and_get_info(&ctx_, &ctx_.dst, root.c_str(), 0, &err_), 0);
  ASSERT_EQ(ctx_.dst.not_exist, 1);
  rdir_opt opt;
  opt.timeout = 100;
  opt.errp = &err_;
  // The last argument asks for the root to be created. Opening makes the three missing levels and
  // clears not_exist on the side, so later users of the side see an existing directory.
  vrdir* h = vrdir_open(&ctx_, &ctx_.dst, opt, true);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(ctx_.dst.not_exist, 0);
  // The empty root's listing: both end records ("\r0") come through.
  std::string seen;
  std::vector<char> buf(4096);
  // One read may return any part of the listing, so the text is collected until both end records
  // have arrived.
  while (std::count(seen.begin(), seen.end(), '\r') < 2) {
    int n = vrdir_read_item_list(h, buf.data(), static_cast<uint32_t>(buf.size()));
    ASSERT_GT(n, 0);
    // The reader is told the full 4096 bytes but has to keep one for this NUL, so a read returns
    // at most 4095.
    EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
    seen.append(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_NE(seen.find("\r0"), std::string::npos) << seen;
  vrdir_close(h);
}

TEST_F(Endpoint, ReaderWaitsAtMostTheMaximumAndEndsAtOnceOnAStop) {
  ASSERT_EQ(url_init_and_get_info(&ctx_, &ctx_.src, dir_.path().c_str(), 0, &err_), 0);
  rdir_opt opt;
  opt.timeout = 20;
  opt.errp = &err_;
  vrdir* h = vrdir_open(&ctx_, &ctx_.src, opt, false);
  ASSERT_NE(h, nullptr);
  std::vector<char> buf(4096);
  int ends = 0;
  // Once both end records are read nothing more is on its way, and the next read really has to
  // wait.
  while (ends < 2) {  // drain the root's listing
    int n = vrdir_read_item_list(h, buf.data(), static_cast<uint32_t>(buf.size()));
    ASSERT_GT(n, 0);
    ends += static_cast<int>(std::count(buf.data(), buf.data() + n, '\r'));
  }
  // Changed after the open on purpose: the limit is taken from the context when reading, not fixed
  // when the handle is made.
  ctx_.max_read_timeout = 150;
  EXPECT_EQ(vrdir_read_item_list(h, buf.data(), static_cast<uint32_t>(buf.size())), -1);
  EXPECT_EQ(ctx_.last_verr, VERR_TIMEOUT);
  EXPECT_EQ(ctx_.error_stop, 1u);  // a time-out stops the run

  // A fresh context is needed because the time-out has already set error_stop on the first one,
  // and that could end the next wait by itself.
  libcdir_ctx stopping;
  stopping.err = &err_;
  // Ten minutes, so a read that returns soon after the 50 ms sleep was ended by the stop and not
  // by the limit.
  stopping.max_read_timeout = 600000;
  // The handle refers to this context up to vrdir_close, so it must not go out of scope before
  // that call.
  h->ctx = &stopping;
  std::thread stopper([&stopping] {
    os_sleep_ms(50);
    stopping.user_stop = 1;
  });
  // Time-out and stop both return -1; last_verr is what tells them apart.
  EXPECT_EQ(vrdir_read_item_list(h, buf.data(), static_cast<uint32_t>(buf.size())), -1);
  stopper.join();
  EXPECT_EQ(stopping.last_verr, 0);  // a stop is not an error
  vrdir_close(h);
}

TEST_F(Endpoint, BatchDeletesAListOfFiles) {
  ASSERT_EQ(url_init_and_get_info(&ctx_, &ctx_.dst, dir_.path().c_str(), 0, &err_), 0);
  e2e::write_file(dir_.path() + "/gone1", "a");
  e2e::write_file(dir_.path() + "/gone2", "b");
  mfile_opt opt;
  opt.max_mfile_size = 65536;
  opt.errp = &err_;
  vmfile* h = vmfile_open(&ctx_, &ctx_.dst, opt);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(vmfile_call_cmd(h, MFILE_DEL_FILE_LIST, dir_.path().c_str(), "gone1\ngone2\nabsent\n", 4096), 0);
  std::string results;
  std::vector<char> buf(4096);
  while (std::count(results.begin(), results.end(), '\t') < 3) {
    int n = vmfile_list_ret(h, buf.data(), static_cast<uint32_t>(buf.size()), "mfile_del_file_list");
    ASSERT_GT(n, 0);
    results.append(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(results.substr(0, 4), "0\t0\t");
  EXPECT_NE(results.substr(4), "0\t");  // the absent file reports its error
  EXPECT_FALSE(fs::exists(dir_.path() + "/gone1"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/gone2"));
  vmfile_close(h);
}

// One handle serves several files in turn. Each successful open is followed by a close before the
// next open, and vbfile_exit releases the handle itself at the end.
TEST_F(Endpoint, FileDataHandleWritesReadsAndAppliesMetadata) {
  vbfile* h = vbfile_init(&ctx_, dir_.path().c_str(), &err_);
  ASSERT_NE(h, nullptr);
  const std::string path = dir_.path() + "/sub/data";  // parents are made
  ASSERT_EQ(vbfile_open_write(h, zz(path).c_str(), false), 0);
  const std::string block(70000, 'q');
  EXPECT_EQ(vbfile_pwrite(h, block.data(), 70000, 0), 70000);
  EXPECT_EQ(vbfile_pwrite(h, "END", 3, 70000), 3);
  // The metadata is handed over at the close because a write moves the modification time; set any
  // earlier, it would be lost.
  os_stat_attr attr;
  attr.type = OS_TYPE_FILE;
  attr.mode = S_IFREG | 0600;
  attr.atime = 1000000;
  attr.mtime = 2000000;
  EXPECT_EQ(vbfile_close(h, &attr), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 70003);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtime, 2000000);

  // Keeping the content: only the rewritten range changes.
  ASSERT_EQ(vbfile_open_write(h, zz(path).c_str(), true), 0);
  // Replaces bytes 10 and 11 of the old content. Cutting to 20 then leaves ten old bytes, the two
  // new ones and eight old ones.
  EXPECT_EQ(vbfile_pwrite(h, "AB", 2, 10), 2);
  EXPECT_EQ(vbfile_set_size(h, 20), 0);
  EXPECT_EQ(vbfile_close(h, nullptr), 0);
  ASSERT_EQ(vbfile_open_read(h, zz(path).c_str()), 0);
  char buf[64] = {};
  // Asks for 64 bytes and gets the 20 that exist: reaching the end of the file gives a short
  // count, not an error.
  EXPECT_EQ(vbfile_pread(h, buf, sizeof buf, 0), 20);
  EXPECT_EQ(std::string(buf, 20), std::string(10, 'q') + "AB" + std::string(8, 'q'));

  // Block digests of the open file, one per block.
  file_hash_param hp;
  hp.flags = FILE_HASH_PMD5;
  hp.block_size = 8;
  hp.parallel = true;
  ASSERT_EQ(vbfile_hash_init(h, hp), 0);
  // 20 bytes in blocks of 8 make blocks of 8, 8 and 4. Their three digests are joined by two
  // separators, which is what gets counted below.
  ASSERT_EQ(vbfile_hash_block(h, 0, 20), 0);
  char records[512];
  ASSERT_GT(vbfile_hash_records(h, records, sizeof records), 0);
  std::string rec = records;
  EXPECT_EQ(std::count(rec.begin(), rec.end(), '|'), 2) << rec;  // three blocks
  EXPECT_EQ(vbfile_close(h, nullptr), 0);

  // Entries with metadata, and times without following links.
  attr.type = OS_TYPE_FILE | OS_TYPE_F_LINK;
  // A relative target, which leads to the data file next to the link. A time change that followed
  // the link would therefore hit that file.
  attr.link = "data";
  ASSERT_EQ(vbfile_create_file_or_dir(h, zz(dir_.path() + "/sub/link").c_str(), attr), 0);
  EXPECT_EQ(fs::read_symlink(dir_.path() + "/sub/link"), "data");
  // Access time first, then modification time, so the link is expected to show 6.
  ASSERT_EQ(vbfile_lutime(h, (dir_.path() + "/sub/link").c_str(), 5, 6), 0);
  ASSERT_EQ(lstat((dir_.path() + "/sub/link").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 6);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, 6);  // the target is untouched

  // With a local handle there is nothing to exchange, and the call gives 0.
  EXPECT_EQ(vbfile_block_exchange(h, "x", 1, buf, sizeof buf), 0);
  // A failed open returns -1 and leaves its code in the context, not in the error record given to
  // vbfile_init. The handle can still be released afterwards.
  EXPECT_EQ(vbfile_open_read(h, zz(dir_.path() + "/missing").c_str()), -1);
  EXPECT_EQ(ctx_.last_verr, VERR_FILE_NOT_FOUND);
  vbfile_exit(h);
}

}  // namespace
