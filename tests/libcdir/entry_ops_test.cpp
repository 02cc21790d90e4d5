// Entry operations on real files: entry paths of composite names, the
// metadata overrides, creating directories and files with metadata, writing
// and reading small files (Base64 round trip), directory times, and copying
// file data through the file-data handles with and without the rate limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "../e2e/e2e_tree.h"
#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint_bfile.h"
#include "libcdir/entry_ops.h"
#include "libpal/basic/clock.h"
#include "libpal/string/str_base64.h"
#include "librdir/stat_mstat.h"

#include "local_copy_fixture.h"

namespace {

using e2e::TempDir;
namespace fs = std::filesystem;

// Builds the double-NUL-terminated form the entry calls take: "/d/f" becomes six bytes, the four
// characters and two NULs. The count constructor is needed because a literal "\0\0" appended as a
// C string would add nothing.
std::string zz(const std::string& path) { return path + std::string(2, '\0'); }

// Binary mode keeps every byte as stored. A file that cannot be opened reads as an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same size and seed give the same bytes on every run, so a failure can be repeated. The cast
// keeps the low eight bits of each generated number.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

mstat_item file_item(const char* name, uint32_t mode, int64_t mtime, uint64_t size = 0) {
  mstat_item it;
  it.name = std::string(name) + "\\0\\0";
  it.type = OS_TYPE_FILE;
  it.mode = S_IFREG | mode;
  it.uid = 0;
  it.gid = 0;
  // The access time is 10 seconds earlier than the modification time, so a test notices when the
  // two are swapped.
  it.atime = mtime - 10;
  it.mtime = mtime;
  it.ctime = mtime;
  it.size = size;
  return it;
}

// A context with buffers of `bs` bytes and local file-data handles.
class EntryOps : public ::testing::Test {
 protected:
  void SetUp() override { open(65536); }
  void TearDown() override { close_handles(); }

  // Replaces the whole context, so counters start again and settings such as `max_rate` must be
  // made after this call. The old context is released first, while `dir_` stays the same.
  void open(int32_t bs) {
    close_handles();
    ctx_ = std::make_unique<libcdir_ctx>();
    open_local_sides(*ctx_, dir_.path(), bs, &err_);
  }
  void close_handles() {
    ctx_.reset();  // releases both handles
  }
  // These return plain paths for the standard library; calls into the entry operations wrap them
  // in `zz()`.
  std::string src(const std::string& name) { return ctx_->src.root + "/" + name; }
  std::string dst(const std::string& name) { return ctx_->dst.root + "/" + name; }

  // Members are destroyed in reverse order, so the directory and the error context both outlive
  // `ctx_`, which was opened with them.
  TempDir dir_;
  errp err_;
  std::unique_ptr<libcdir_ctx> ctx_;
};

TEST_F(EntryOps, PathsOfCompositeNames) {
  ctx_->i_enum_flag = RDIR_F_XATTR;
  struct Case {
    std::string name;
    std::string path;   // zz path built in "/d"
    std::string shown;  // display text of the name
  };
  // Lengths are given explicitly because the names contain NULs: `f\0A\0acl\0\0` is 1+1+1+1+3+2 =
  // 9 bytes, and the prefix "/d/" makes its path 12. For the kinds A, P and X the part after the
  // first NUL stays separate in the path, while S is joined to the file name with a colon.
  const std::vector<Case> cases{
      {std::string("f\0\0", 3), zz("/d/f"), "f"},
      {std::string("f"), zz("/d/f"), "f"},
      // An ACL addresses the entry itself, never a file named "f:$ACL".
      {std::string("f\0A\0acl\0\0", 9), std::string("/d/f\0A\0acl\0\0", 12), "f:$ACL"},
      {std::string("f\0P\0security.capability\0\0", 25), std::string("/d/f\0P\0security.capability\0\0", 28),
       "f:security.capability"},
      {std::string("f\0S\0:s1:$DATA\0\0", 16), zz("/d/f::s1:$DATA"), "f:s1:$DATA"},
      {std::string("f\0X\0user.k\0\0", 12), std::string("/d/f\0X\0user.k\0\0", 15), "f:user.k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string out;
    ASSERT_EQ(cdir_path_build(ctx_.get(), &out, "/d", c.name), 0);
    EXPECT_EQ(out, c.path);
    EXPECT_EQ(cdir_pathzz_real(ctx_.get(), c.name), c.shown);
  }
  // Without the stream flags a name is taken as it is.
  ctx_->i_enum_flag = 0;
  std::string out;
  // Flags of 0 cut the name at its first NUL, and a directory that already ends in a slash gets no
  // second one.
  ASSERT_EQ(cdir_path_build(ctx_.get(), &out, "/d/", std::string("f\0A\0acl\0\0", 9)), 0);
  EXPECT_EQ(out, zz("/d/f"));
  // A path that would not fit is refused, one that just fits is built.
  std::string dir4090(4090, 'd');
  // 4090 characters, the added slash and 4 more make 4095, and the two closing NULs bring the size
  // to 4097. One more character is over the limit.
  EXPECT_EQ(cdir_path_build(ctx_.get(), &out, dir4090, "1234"), 0);
  EXPECT_EQ(out.size(), 4095u + 2);
  EXPECT_EQ(cdir_path_build(ctx_.get(), &out, dir4090, "12345"), -1);
}

TEST_F(EntryOps, AttributesTakeTheDefaultOwnerAndModesWhenAsked) {
  mstat_item it = file_item("f", 0600, 1000);
  // The flag is set up front so that its removal can be seen once a default mode is applied.
  it.type |= OS_TYPE_F_NOMODE;
  it.uid = 5;
  it.gid = 6;
  mstat_item d = it;
  d.type = OS_TYPE_DIR | OS_TYPE_F_NOMODE;
  ctx_->default_uid = 77;
  ctx_->default_gid = OS_ID_NONE;
  ctx_->default_fmode = 0640;
  ctx_->default_dmode = 0750;

  // The defaults are already filled in here, but without the two `need_posix` switches the entry's
  // own owner and mode pass through.
  os_stat_attr kept = cdir_stat_attr(ctx_.get(), it);
  EXPECT_EQ(kept.uid, 5u);
  EXPECT_EQ(kept.mode & 07777, 0600u);
  EXPECT_TRUE(kept.type & OS_TYPE_F_NOMODE);

  ctx_->need_posix_id = 1;
  ctx_->need_posix_mode = 1;
  os_stat_attr a = cdir_stat_attr(ctx_.get(), it);
  EXPECT_EQ(a.uid, 77u);
  EXPECT_EQ(a.gid, 6u);  // no default group: kept
  // Just the permission bits are replaced, 0600 by 0640; the file type bits stay.
  EXPECT_EQ(a.mode, static_cast<uint32_t>(S_IFREG | 0640));
  EXPECT_FALSE(a.type & OS_TYPE_F_NOMODE);
  // `d` still carries the regular-file bits in `mode`, so it is the `type` field that selects the
  // directory default.
  EXPECT_EQ(cdir_stat_attr(ctx_.get(), d).mode & 07777, 0750u);

  it.flags = MSTAT_F_HARDLINK;  // a hard link keeps what it carries
  EXPECT_EQ(cdir_stat_attr(ctx_.get(), it).uid, 5u);
}

TEST_F(EntryOps, CreateDirectoryAppliesMetadataAndToleratesAnExistingOne) {
  mstat_item d = file_item("d", 0711, 1234567);
  d.type = OS_TYPE_DIR;
  d.mode = S_IFDIR | 0711;
  // Nothing creates `p/q` beforehand, so the call has to make the missing parents too.
  const std::string path = dst("p/q/d");
  ASSERT_EQ(cdir_l_create_dir(ctx_.get(), d, zz(path)), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(st.st_mtime, 1234567);
  EXPECT_EQ(cdir_l_create_dir(ctx_.get(), d, zz(path)), 0);

  // Meeting an existing directory must not leave an error behind, or the recorded failure below
  // would prove nothing.
  EXPECT_EQ(ctx_->last_verr, 0);

  // A file in the way is refused by the file system; the failure is
  // recorded and counted as a failed directory, but does not stop the run.
  e2e::write_file(dst("file"), "x");
  EXPECT_EQ(cdir_l_create_dir(ctx_.get(), d, zz(dst("file"))), VERR_ACCESS_DENIED);
  EXPECT_EQ(ctx_->last_verr, VERR_ACCESS_DENIED);
  EXPECT_EQ(ctx_->stat.o_dir_fail_count.load(), 1);
  // The file in the way keeps its content: it is neither removed nor emptied to make room.
  EXPECT_EQ(e2e::read_file(dst("file")), "x");
  EXPECT_FALSE(cdir_need_exit(ctx_.get()));
}

TEST_F(EntryOps, CreateAndWriteFilesWithMetadata) {
  ctx_->mode = LIBCDIR_MODE_COPY;
  mstat_item empty = file_item("e", 0640, 1500000000);
  ASSERT_EQ(cdir_write_file(ctx_.get(), empty, zz(dst("e")), "", 0), 0);
  struct stat st;
  ASSERT_EQ(stat(dst("e").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1500000000);

  const std::string data = random_bytes(5000, 1);
  mstat_item f = file_item("f", 0604, 1600000000, data.size());
  e2e::write_file(dst("f"), std::string(9000, 'o'));  // longer old content is replaced
  ASSERT_EQ(cdir_write_file(ctx_.get(), f, zz(dst("f")), data.data(), static_cast<int64_t>(data.size())), 0);
  // Times are taken before `read_all` opens the file, because reading may move the access time
  // checked below.
  ASSERT_EQ(stat(dst("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_atime, 1600000000 - 10);
  EXPECT_EQ(read_all(dst("f")), data);
  // Two files have been written but one open is counted: the empty file adds nothing to this
  // counter, and the 5000 bytes come from `f` alone.
  EXPECT_EQ(ctx_->stat.total_open, 1);
  EXPECT_EQ(ctx_->stat.total_write, 5000);

  // A destination that cannot be opened is counted and recorded.
  EXPECT_EQ(cdir_write_file(ctx_.get(), f, zz(dst("f/under-a-file")), "ab", 2), -1);
  // `f` is a regular file by now, so no path can exist beneath it and the open must fail.
  EXPECT_EQ(ctx_->stat.group[CDIR_STAT_PLAIN].o_fail_count, 1);
  EXPECT_NE(ctx_->last_verr, 0);
  EXPECT_TRUE(cdir_has_failures(ctx_.get()));
}

TEST_F(EntryOps, SmallFileReadForABatchRoundTripsThroughBase64) {
  // Base64 works in groups of three bytes, so 1, 2 and 3 cover both paddings and none. 32768
  // equals the limit passed to the read and encodes to 10923 * 4 = 43692 characters, which fits a
  // 65536-byte buffer.
  for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{1000}, size_t{32768}}) {
    SCOPED_TRACE(size);
    const std::string data = random_bytes(size, static_cast<unsigned>(size));
    e2e::write_file(src("s"), data);
    ASSERT_EQ(cdir_read_local_mfile_base64(ctx_.get(), zz(src("s")), 32768), static_cast<int64_t>(size));
    // The spare bytes keep the buffer non-empty even for size 0; the result is cut to the decoded
    // length before it is compared.
    std::string decoded(size + 4, '\0');
    int n = str_base64_decode(ctx_->obuf.data(), decoded.data(), decoded.size());
    ASSERT_EQ(n, static_cast<int>(size));
    decoded.resize(static_cast<size_t>(n));
    EXPECT_EQ(decoded, data);
  }
  EXPECT_EQ(ctx_->stat.total_read, 1 + 2 + 3 + 1000 + 32768);
  // One open per size, the empty file included, unlike the write side where an empty file is not
  // counted.
  EXPECT_EQ(ctx_->stat.total_open, 6);
  EXPECT_EQ(cdir_read_local_mfile_base64(ctx_.get(), zz(src("none")), 10), -1);
  EXPECT_EQ(ctx_->stat.group[CDIR_STAT_PLAIN].i_fail_count, 1);
  EXPECT_EQ(ctx_->last_verr, VERR_FILE_NOT_FOUND);
}

TEST_F(EntryOps, DirectoryTimesAreSetBelowTheRootOnly) {
  fs::create_directories(dst("a/b"));
  rdir_stat item;
  // The item names the source directory, and the call maps it to the same relative place under the
  // destination: `a/b` there gets the times. The source directory itself is not created in this
  // test.
  item.idir = src("a/b");
  item.self.atime = 1111111;
  item.self.mtime = 2222222;
  ASSERT_EQ(cdir_l_touch_dir(ctx_.get(), item), 0);
  struct stat st;
  ASSERT_EQ(stat(dst("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1111111);
  EXPECT_EQ(st.st_mtime, 2222222);

  // The item still holds the old times when the root is passed, so an unchanged modification time
  // shows that the root was skipped and not merely set to the same value.
  struct stat root_before;
  ASSERT_EQ(stat(ctx_->dst.root.c_str(), &root_before), 0);
  item.idir = ctx_->src.root;
  EXPECT_EQ(cdir_l_touch_dir(ctx_.get(), item), 0);
  ASSERT_EQ(stat(ctx_->dst.root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, root_before.st_mtime);

  item.idir = src("gone");
  // A directory missing at the destination is reported to the caller, even though the root above
  // returned 0 without being touched.
  EXPECT_EQ(cdir_l_touch_dir(ctx_.get(), item), VERR_FILE_NOT_FOUND);
}

TEST_F(EntryOps, CopyFileDataInBlocks) {
  open(4096);
  struct Case {
    size_t file_size;
    int64_t asked;  // size the copy is asked for
  };
  // Several blocks with a short last one, an exact multiple, one byte, and a
  // file shorter than asked (the copy ends at its end).
  const std::vector<Case> cases{{4096 * 3 + 100, 4096 * 3 + 100}, {4096 * 4, 4096 * 4}, {1, 1}, {5000, 9000}};
  // With 4096-byte blocks the first case is 12388 bytes, three full blocks and a last one of 100.
  // In the last case 9000 bytes are asked for but the file ends after 5000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_size);
    const std::string data = random_bytes(c.file_size, static_cast<unsigned>(c.file_size));
    e2e::write_file(src("big"), data);
    // Removing a file that does not exist is no error for `fs::remove`, so the first round passes
    // here too.
    fs::remove(dst("big"));
    // The copy works on handles that are already open; the paths it also receives do not open
    // them.
    ASSERT_EQ(vbfile_open_read(ctx_->src.bfile.get(), zz(src("big")).c_str()), 0);
    ASSERT_EQ(vbfile_open_write(ctx_->dst.bfile.get(), zz(dst("big")).c_str(), false), 0);
    int64_t read = -1;
    EXPECT_EQ(cdir_copy_file_data(ctx_.get(), zz(src("big")), zz(dst("big")), 0, c.asked, &read), 0);
    // The count reports what was really read, so it matches the file size and not the size asked
    // for.
    EXPECT_EQ(read, static_cast<int64_t>(c.file_size));
    // Both handles are closed before the comparison, so that the destination is complete when it
    // is read back.
    vbfile_close(ctx_->src.bfile.get(), nullptr);
    vbfile_close(ctx_->dst.bfile.get(), nullptr);
    EXPECT_EQ(read_all(dst("big")), data);
  }
}

TEST_F(EntryOps, RateLimitedCopyKeepsTheDataIntact) {
  open(8192);
  // Set after `open`, which would otherwise replace the context and lose the limit. The file is
  // 327697 bytes, 40 full blocks and 17 more, so the limit is applied across many blocks and a
  // short one.
  ctx_->max_rate = 4 * 1024 * 1024;
  const std::string data = random_bytes(8192 * 40 + 17, 7);
  e2e::write_file(src("r"), data);
  ASSERT_EQ(vbfile_open_read(ctx_->src.bfile.get(), zz(src("r")).c_str()), 0);
  ASSERT_EQ(vbfile_open_write(ctx_->dst.bfile.get(), zz(dst("r")).c_str(), false), 0);
  // The caller may pass null when it does not need the number of bytes read.
  ASSERT_EQ(cdir_copy_file_data(ctx_.get(), zz(src("r")), zz(dst("r")), 0, static_cast<int64_t>(data.size()), nullptr),
            0);
  vbfile_close(ctx_->src.bfile.get(), nullptr);
  vbfile_close(ctx_->dst.bfile.get(), nullptr);
  EXPECT_EQ(read_all(dst("r")), data);
  // Both totals equal the file size, so limiting the rate neither skips a block nor counts one
  // twice.
  EXPECT_EQ(ctx_->stat.total_read, static_cast<int64_t>(data.size()));
  EXPECT_EQ(ctx_->stat.total_write, static_cast<int64_t>(data.size()));
}

TEST_F(EntryOps, StopEndsTheCopyAfterTheCurrentBlock) {
  open(4096);
  const std::string data = random_bytes(4096 * 8, 3);
  e2e::write_file(src("s"), data);
  ASSERT_EQ(vbfile_open_read(ctx_->src.bfile.get(), zz(src("s")).c_str()), 0);
  ASSERT_EQ(vbfile_open_write(ctx_->dst.bfile.get(), zz(dst("s")).c_str(), false), 0);
  // The stop is already set when the copy begins, so the result does not depend on timing: one
  // block goes through and the next is not started.
  ctx_->user_stop = 1;
  int64_t read = 0;
  // A stopped copy returns -1 although no read or write failed, so the caller can tell it from a
  // finished one. `read` still reports the 4096 bytes done.
  EXPECT_EQ(cdir_copy_file_data(ctx_.get(), zz(src("s")), zz(dst("s")), 0, 4096 * 8, &read), -1);
  EXPECT_EQ(read, 4096);
  vbfile_close(ctx_->src.bfile.get(), nullptr);
  vbfile_close(ctx_->dst.bfile.get(), nullptr);
  // The block that was read has also been written: the destination holds the first 4096 of 32768
  // bytes.
  EXPECT_EQ(read_all(dst("s")), data.substr(0, 4096));
}

}  // namespace
