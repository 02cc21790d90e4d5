// Extended attributes in copy and sync on real files: the value comparison
// of attributes whose length did not change (and of device numbers), and
// the attributes of subdirectories, which are created, rewritten and
// deleted through the directory's own command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../e2e/e2e_tree.h"
#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_dir_streams.h"
#include "libcdir/cdir_sync.h"
#include "libcdir/cdir_sync_detail.h"
#include "libcdir/endpoint_bfile.h"
#include "libpal/basic/clock.h"
#include "librdir/rdir_opt.h"
#include "librdir/stat_mstat.h"

#include "local_copy_fixture.h"

namespace {

namespace fs = std::filesystem;

// The list item of an entry named `name`, or of its attribute `attr`.
mstat_item item(const std::string& name, uint32_t type, uint64_t size = 0, const std::string& attr = "") {
  // Names are built in the listing's escaped text form, where the backslash and the zero are two
  // separate characters. For "d" with attribute "add" the name is d\0X\0add\0\0, and for "d" alone
  // it is d\0\0.
  mstat_item it;
  it.name = attr.empty() ? name + "\\0\\0" : name + "\\0X\\0" + attr + "\\0\\0";
  it.type = type;
  // Every type but a directory gets a regular file's mode, so a device item needs its mode
  // replaced by the caller.
  it.mode = (type == OS_TYPE_DIR ? S_IFDIR : S_IFREG) | 0755;
  it.size = size;
  // Both sides get the same fixed times, so two items of equal size differ in no time or size and
  // only what is on disk can tell them apart.
  it.mtime = 1600000000;
  it.atime = 1600000000;
  return it;
}

// Nothing is sorted here: callers write the items in name order, each entry directly before its
// own attributes.
mstat_ptr list_of(std::initializer_list<mstat_item> items) {
  mstat_ptr ms(mstat_new());
  for (const mstat_item& it : items) mstat_cp_alloc(ms.get(), it);
  return ms;
}

std::string get_attr(const std::string& path, const std::string& name) {
  char buf[256];
  const ssize_t n = lgetxattr(path.c_str(), ("user." + name).c_str(), buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

void set_attr(const std::string& path, const std::string& name, const std::string& value) {
  // Flags of 0 create the attribute or replace an existing one. A failed ASSERT leaves only this
  // helper, and the calling test goes on.
  ASSERT_EQ(lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0) << path;
}

// A sync context between two local trees, with xattr listing and local
// file-data handles.
class XattrSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<libcdir_ctx>();
    ctx_->mode = LIBCDIR_MODE_SYNC;
    ctx_->sub_mode = LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE;
    ctx_->direction = CDIR_DIR_L2L;
    ctx_->i_enum_flag = RDIR_F_XATTR;
    open_local_sides(*ctx_, dir_.path(), 65536, &err_);
    // The roots are read back from the context, so the sides must be opened first.
    rec_.idir = ctx_->src.root;
    rec_.odir = ctx_->dst.root;
  }
  std::string src(const std::string& name) const { return ctx_->src.root + "/" + name; }
  std::string dst(const std::string& name) const { return ctx_->dst.root + "/" + name; }

  // Members are destroyed in reverse order: the context goes before the error object whose address
  // it was opened with, and the temporary directory goes last.
  e2e::TempDir dir_;
  errp err_;
  std::unique_ptr<libcdir_ctx> ctx_;
  rdir_stat rec_;
};

TEST_F(XattrSync, ValuesOfEqualLengthAreComparedByteByByte) {
  std::ofstream(src("f")) << "f";
  std::ofstream(dst("f")) << "f";
  set_attr(src("f"), "same", "abc");
  set_attr(dst("f"), "same", "abc");
  set_attr(src("f"), "changed", "new");
  set_attr(dst("f"), "changed", "old");
  struct Case {
    const char* attr;
    bool differs;
  } const cases[] = {{"same", false}, {"changed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attr);
    // Both items claim size 3 for either attribute, so the verdict must come from reading the
    // values: "abc" against "abc", then "new" against "old".
    mstat_item s = item("f", OS_TYPE_FILE, 3, c.attr);
    mstat_item d = item("f", OS_TYPE_FILE, 3, c.attr);
    EXPECT_EQ(cdir_detail_differs(ctx_.get(), &rec_, &s, &d), c.differs);
    // The verdict is also left in the status of both items, not just in the return value.
    EXPECT_EQ(cdir_item_status(s), c.differs ? CDIR_ST_XATTR : CDIR_ST_NONE);
    EXPECT_EQ(cdir_item_status(d), c.differs ? CDIR_ST_XATTR : CDIR_ST_NONE);
  }
  EXPECT_STREQ(cdir_status_letter(CDIR_ST_XATTR), "X");
  // Only the size/date sub-modes and the content modes compare; the others
  // transfer or keep by their own rules.
  for (uint32_t sub : {LIBCDIR_SUB_COPY_NEWER, LIBCDIR_SUB_COPY_OVERWRITE, LIBCDIR_SUB_COPY_NO_OVERWRITE}) {
    SCOPED_TRACE(sub);
    // The same "new" and "old" pair that differed above must now report no difference.
    ctx_->sub_mode = sub;
    mstat_item s = item("f", OS_TYPE_FILE, 3, "changed");
    mstat_item d = s;
    EXPECT_FALSE(cdir_detail_differs(ctx_.get(), &rec_, &s, &d));
  }
  // A plain file is no attribute: its content is not looked at here.
  ctx_->sub_mode = LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE;
  mstat_item s = item("f", OS_TYPE_FILE, 1);
  mstat_item d = s;
  EXPECT_FALSE(cdir_detail_differs(ctx_.get(), &rec_, &s, &d));
}

TEST_F(XattrSync, DeviceNumbersAreCompared) {
  // Making this node needs the CAP_MKNOD privilege; without it the test fails here.
  ASSERT_EQ(mknod(src("dev").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  ASSERT_EQ(mknod(dst("dev").c_str(), S_IFCHR | 0644, makedev(0, 0)), 0);
  ASSERT_EQ(mknod(src("same").c_str(), S_IFBLK | 0644, makedev(7, 9)), 0);
  ASSERT_EQ(mknod(dst("same").c_str(), S_IFBLK | 0644, makedev(7, 9)), 0);
  for (const auto& [name, differs] : {std::pair{"dev", true}, std::pair{"same", false}}) {
    SCOPED_TRACE(name);
    mstat_item s = item(name, OS_TYPE_OTHER);
    s.mode = static_cast<uint32_t>(std::string(name) == "dev" ? S_IFCHR : S_IFBLK) | 0644;
    // The two items are identical, so a difference can only come from the nodes on disk: 1:3
    // against 0:0 for "dev", 7:9 on both sides for "same".
    mstat_item d = s;
    EXPECT_EQ(cdir_detail_differs(ctx_.get(), &rec_, &s, &d), differs);
    EXPECT_EQ(cdir_item_status(s), differs ? CDIR_ST_TYPE : CDIR_ST_NONE);
  }
}

TEST_F(XattrSync, DirectoryAttributesAreCreatedRewrittenAndDeleted) {
  for (const char* d : {"d", "gone"}) {
    fs::create_directories(src(d));
    fs::create_directories(dst(d));
  }
  // "gone" now exists only in the destination; fs::remove is enough because the directory is
  // empty.
  fs::remove(src("gone"));
  set_attr(src("d"), "add", "1");
  set_attr(src("d"), "chg", "new");
  // Old and new value are both 3 bytes long, so this rewrite depends on the value comparison.
  set_attr(dst("d"), "chg", "old");
  set_attr(src("d"), "keep", "k");
  set_attr(dst("d"), "keep", "k");
  set_attr(dst("d"), "del", "x");
  set_attr(dst("gone"), "g", "x");
  // The lists are written by hand and must agree with the attributes set above, sizes included.
  // "add" is only in the source list, "del" only in the destination list, and "gone" has no source
  // item at all.
  rec_.hstat_dir = list_of({item("d", OS_TYPE_DIR), item("d", OS_TYPE_FILE, 1, "add"),
                            item("d", OS_TYPE_FILE, 3, "chg"), item("d", OS_TYPE_FILE, 1, "keep")});
  rec_.o_dir = list_of({item("d", OS_TYPE_DIR), item("d", OS_TYPE_FILE, 3, "chg"), item("d", OS_TYPE_FILE, 1, "del"),
                        item("d", OS_TYPE_FILE, 1, "keep"), item("gone", OS_TYPE_DIR),
                        item("gone", OS_TYPE_FILE, 1, "g")});
  EXPECT_TRUE(cdir_has_stream_items(rec_.hstat_dir.get()));
  // The temporary list lives until the end of the full expression, so the raw pointer stays valid
  // during the call.
  EXPECT_FALSE(cdir_has_stream_items(list_of({item("d", OS_TYPE_DIR)}).get()));
  EXPECT_FALSE(cdir_has_stream_items(nullptr));

  // The trace goes to standard output, which is captured around the call to check the operations
  // and their order.
  ctx_->trace = LIBCDIR_TRACE_FILE_OPS;
  testing::internal::CaptureStdout();
  cdir_cmd_dir_streams(ctx_.get(), nullptr, &rec_);
  const std::string trace = testing::internal::GetCapturedStdout();

  EXPECT_EQ(get_attr(dst("d"), "add"), "1");
  EXPECT_EQ(get_attr(dst("d"), "chg"), "new");
  EXPECT_EQ(get_attr(dst("d"), "keep"), "k");
  EXPECT_EQ(get_attr(dst("d"), "del"), "<none>");
  // The pairing removes a directory the source lacks with its attributes;
  // they are not deleted one by one before.
  EXPECT_EQ(get_attr(dst("gone"), "g"), "x");
  const std::string d = dst("d");
  // The deletion comes first, then the source's attributes in list order. "keep" has equal values
  // and leaves no line, and neither does "gone".
  EXPECT_EQ(trace, "- " + d + ":del\n+ " + d + ":add\nX " + d + ":chg\n");
  EXPECT_EQ(ctx_->stat.group[CDIR_STAT_STREAM].enum_count.load(), 3);
  EXPECT_EQ(ctx_->stat.group[CDIR_STAT_STREAM].o_fail_count.load(), 0);
}

TEST_F(XattrSync, PlainCopyWritesEveryDirectoryAttribute) {
  ctx_->mode = LIBCDIR_MODE_COPY;
  ctx_->sub_mode = LIBCDIR_SUB_COPY_OVERWRITE;
  fs::create_directories(src("d"));
  fs::create_directories(dst("d"));
  set_attr(src("d"), "a", "value a");
  set_attr(src("d"), "empty", "");
  // No destination list is set, so both attributes have to be written from the source list alone.
  rec_.hstat_dir = list_of({item("d", OS_TYPE_DIR), item("d", OS_TYPE_FILE, 7, "a"),
                            item("d", OS_TYPE_FILE, 0, "empty")});
  cdir_cmd_dir_streams(ctx_.get(), nullptr, &rec_);
  EXPECT_EQ(get_attr(dst("d"), "a"), "value a");
  EXPECT_EQ(get_attr(dst("d"), "empty"), "");
}

}  // namespace
