// End to end: extended attributes of files and directories with
// flag=xattr. A copy brings every attribute; a sync after changes in the
// source (a value of the same length, attributes added and removed) and in
// the destination (an attribute of its own) makes both trees carry the same
// attributes, traced as it goes, and a second sync writes nothing. The
// attributes are read here with the system's calls, independently of the
// program.
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_tree.h"
#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;

// Every attribute of the user namespace below `root` (the root itself
// excluded), "path:name" → value.
std::map<std::string, std::string> tree_xattrs(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink()) continue;
    const std::string rel = fs::relative(e.path(), root).string();
    for (const std::string& name : e2e::xattr_names(e.path().string())) {
      char value[4096];
      const ssize_t n = lgetxattr(e.path().c_str(), ("user." + name).c_str(), value, sizeof value);
      out[rel + ":" + name] = n < 0 ? "<unreadable>" : std::string(value, static_cast<size_t>(n));
    }
  }
  return out;
}

void set_attr(const fs::path& p, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(p.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0) << p;
}

void remove_attr(const fs::path& p, const std::string& name) {
  ASSERT_EQ(lremovexattr(p.c_str(), ("user." + name).c_str()), 0) << p;
}

long long total_write(const e2e::Result& r) {
  const size_t pos = r.err.find("total_write=");
  return pos == std::string::npos ? -1 : std::stoll(r.err.substr(pos + 12));
}

struct XattrE2E : ::testing::Test {
  e2e::TempDir tmp;
  fs::path src = fs::path(tmp.path()) / "src";
  fs::path dst = fs::path(tmp.path()) / "dst";

  void SetUp() override {
    fs::create_directories(src / "d" / "sub");
    fs::create_directories(src / "plain_dir");
    e2e::write_file((src / "f").string(), "file");
    e2e::write_file((src / "d" / "inner").string(), "inner");
    e2e::write_file((src / "no_attrs").string(), "none");
    if (lsetxattr(src.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
    lremovexattr(src.c_str(), "user.probe");
    set_attr(src / "d", "da", "dval");
    set_attr(src / "d", "db", "removed later");
    set_attr(src / "d" / "sub", "s", "1");
    set_attr(src / "f", "fa", "one");
    set_attr(src / "f", "fb", "bye");
    set_attr(src / "d" / "inner", "empty", "");
  }

  e2e::Result run(const std::vector<std::string>& args) {
    std::vector<std::string> all{"if=" + src.string(), "of=" + dst.string()};
    all.insert(all.end(), args.begin(), args.end());
    return e2e::run_zidi(all);
  }
};

TEST_F(XattrE2E, CopyThenSyncCarryEveryAttributeOfFilesAndDirectories) {
  for (const char* listing : {"", ",a_rdir"}) {
    SCOPED_TRACE(listing[0] == '\0' ? "directory by directory" : "recursive listings");
    fs::remove_all(dst);
    const std::string flags = std::string("flag=xattr") + listing;
    e2e::Result r = run({"mode=cp", flags});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto copied = tree_xattrs(dst);
    EXPECT_EQ(copied, tree_xattrs(src));
    EXPECT_EQ(copied.count("d:da"), 1u);
    EXPECT_EQ(copied.count("d/sub:s"), 1u);

    // Same length, new value; added; removed; one of the destination's own.
    set_attr(src / "d", "da", "DVAL");
    set_attr(src / "f", "fa", "two");
    set_attr(src / "d" / "sub", "added", "new");
    set_attr(src / "plain_dir", "first", "x");
    remove_attr(src / "d", "db");
    remove_attr(src / "f", "fb");
    set_attr(dst / "d", "extra", "destination only");
    r = run({"mode=sync", flags + ",file_ops"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree_xattrs(dst), tree_xattrs(src));
    const std::string d = dst.string();
    for (const std::string& line : {"X " + d + "/d:da", "X " + d + "/f:fa", "- " + d + "/d:db", "- " + d + "/d:extra",
                                   "- " + d + "/f:fb", "+ " + d + "/d/sub:added", "+ " + d + "/plain_dir:first"}) {
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
    }

    r = run({"mode=sync", flags + ",file_ops,summary"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "a second sync found work";
    EXPECT_EQ(total_write(r), 0) << r.err;

    // Restore the source for the next round.
    set_attr(src / "d", "da", "dval");
    set_attr(src / "d", "db", "removed later");
    set_attr(src / "f", "fa", "one");
    set_attr(src / "f", "fb", "bye");
    remove_attr(src / "d" / "sub", "added");
    remove_attr(src / "plain_dir", "first");
  }
}

// Without flag=xattr no attribute is copied, of files or directories.
TEST_F(XattrE2E, WithoutTheFlagNothingIsCopied) {
  e2e::Result r = run({"mode=cp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(tree_xattrs(dst).empty());
  EXPECT_TRUE(fs::is_directory(dst / "d" / "sub"));
}

}  // namespace
