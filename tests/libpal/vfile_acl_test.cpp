// POSIX ACLs between the kernel's binary form and the listing's text form,
// and the ACL entries of listings, creation and removal on real files.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "libpal/os/entry.h"
#include "libpal/os/xattr.h"
#include "libpal/vfile/os_acl.h"
#include "libpal/vfile/os_xattr.h"
#include "vfile_test_util.h"

namespace {

// The binary form written out byte by byte: version 2, then per entry tag,
// permissions (16 bits each) and id (32 bits), little-endian.
std::vector<uint8_t> blob(std::initializer_list<uint32_t> entries) {
  std::vector<uint8_t> b{2, 0, 0, 0};
  auto it = entries.begin();
  while (it != entries.end()) {
    const uint32_t tag = *it++, perm = *it++, id = *it++;
    for (uint32_t v : {tag, perm}) b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(id >> (8 * i)));
  }
  return b;
}

constexpr uint32_t kNone = 0xffffffffu;

TEST(AclText, BothWaysExactly) {
  struct Case {
    std::vector<uint8_t> bin;
    const char* text;
  };
  const Case cases[] = {
      {blob({1, 6, kNone, 4, 4, kNone, 0x20, 4, kNone}), "u::rw-,g::r--,o::r--"},
      {blob({1, 7, kNone, 2, 6, 65534, 2, 1, 4294967294u, 4, 5, kNone, 8, 0, 0, 0x10, 7, kNone, 0x20, 0, kNone}),
       "u::rwx,u:65534:rw-,u:4294967294:--x,g::r-x,g:0:---,m::rwx,o::---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    ASSERT_TRUE(os_acl_text_of(c.bin.data(), c.bin.size(), &text));
    EXPECT_EQ(text, c.text);
    std::vector<uint8_t> back;
    ASSERT_TRUE(os_acl_blob_of(c.text, &back));
    EXPECT_EQ(back, c.bin);
  }
}

TEST(AclText, MalformedTextIsRefused) {
  for (const char* text : {"", "u::rw", "u::rwxx", "u::wr-", "x::rw-", "m:5:rw-", "o:1:r--", "u:-1:rw-",
                           "u:4294967295:rw-", "u:12a:rw-", "u::rw-,", ",u::rw-", "u:rw-", "u::rw-:"}) {
    SCOPED_TRACE(text);
    std::vector<uint8_t> out;
    EXPECT_FALSE(os_acl_blob_of(text, &out));
  }
  std::string sys;
  std::vector<uint8_t> out;
  EXPECT_FALSE(os_acl_decode("other=u::rw-", &sys, &out)) << "only access= and default= name an ACL";
  ASSERT_TRUE(os_acl_decode("default=u::rwx,g::r-x,o::r-x", &sys, &out));
  EXPECT_EQ(sys, "system.posix_acl_default");
}

TEST(AclText, MalformedBinaryIsRefused) {
  std::vector<std::vector<uint8_t>> bad{
      {2, 0, 0},                               // short header
      {3, 0, 0, 0, 1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff},  // another version
      blob({1, 6, kNone}),                     // fine, then cut:
      blob({0x40, 6, kNone}),                  // unknown tag
      blob({1, 8, kNone}),                     // a permission bit beyond rwx
      blob({2, 6, kNone}),                     // a named user without id
  };
  bad[2].pop_back();
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    std::string text;
    EXPECT_FALSE(os_acl_text_of(bad[i].data(), bad[i].size(), &text));
  }
}

class AclFileTest : public vfile_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    vfile_test::write_file(path("f"), "x");
    if (os_acl_set(path("f").c_str(), "access=u::rw-,u:65534:r--,g::r--,m::r--,o::---") != 0) {
      GTEST_SKIP() << "no ACLs here: " << strerror(errno);
    }
  }
  std::string zz(const std::string& file, const std::string& stream) const {
    return path(file) + '\0' + "A" + '\0' + stream + '\0';
  }
};

// Listed with its entry, set by creating the ACL entry (which sets the mode
// the ACL implies), removed by removing it; a missing ACL is removed already.
TEST_F(AclFileTest, ListedCreatedAndRemovedAsEntries) {
  EXPECT_EQ(os_get_file_xattr_info(path("f").c_str(), OS_XATTR_LIST_ACL),
            "access=u::rw-,u:65534:r--,g::r--,m::r--,o::---\tA\t0\n");
  EXPECT_EQ(os_get_file_xattr_info(path("f").c_str(), OS_XATTR_LIST_USER), "") << "ACLs only when asked";

  std::filesystem::create_directory(path("d"));
  os_stat_attr unused;
  ASSERT_EQ(os_create_entry(zz("d", "default=u::rwx,g::r-x,g:65534:rwx,m::rwx,o::---").c_str(), unused), 0);
  ASSERT_EQ(os_create_entry(zz("d", "access=u::rwx,g::r-x,m::r-x,o::--x").c_str(), unused), 0);
  EXPECT_EQ(os_get_file_xattr_info(path("d").c_str(), OS_XATTR_LIST_ACL),
            "access=u::rwx,g::r-x,m::r-x,o::--x\tA\t0\ndefault=u::rwx,g::r-x,g:65534:rwx,m::rwx,o::---\tA\t0\n");
  struct stat sb {};
  ASSERT_EQ(stat(path("d").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0751u);

  EXPECT_NE(os_create_entry(zz("f", "access=u::rw-,bogus").c_str(), unused), 0);
  ASSERT_EQ(os_remove_entry(zz("f", "access=").c_str(), 0), 0);
  EXPECT_EQ(lgetxattr(path("f").c_str(), "system.posix_acl_access", nullptr, 0), -1);
  EXPECT_EQ(os_remove_entry(zz("f", "access=").c_str(), 0), 0) << "nothing left to remove is done";
  ASSERT_EQ(os_remove_entry(zz("d", "default=u::rwx").c_str(), 0), 0);
  EXPECT_EQ(os_get_file_xattr_info(path("d").c_str(), OS_XATTR_LIST_ACL), "access=u::rwx,g::r-x,m::r-x,o::--x\tA\t0\n");
}

// Privileged attributes by their full names, only in their namespaces.
TEST(XattrKinds, SystemNamesOfEachKind) {
  EXPECT_EQ(os_xattr_sys_name_of("X", "k"), "user.k");
  EXPECT_EQ(os_xattr_sys_name_of("P", "security.capability"), "security.capability");
  EXPECT_EQ(os_xattr_sys_name_of("P", "trusted.t"), "trusted.t");
  for (const char* name : {"system.posix_acl_access", "user.k", "security.", "securityx.a", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(os_xattr_sys_name_of("P", name), "");
  }
  EXPECT_EQ(os_xattr_sys_name_of("A", "access=u::rw-"), "") << "an ACL is no data stream";
}

}  // namespace
