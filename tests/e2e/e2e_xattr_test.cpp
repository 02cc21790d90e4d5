// End to end: extended attributes of files and directories with
// flag=xattr. A copy brings every attribute; a sync after changes in the
// source (a value of the same length, attributes added and removed) and in
// the destination (an attribute of its own) makes both trees carry the same
// attributes, traced as it goes, and a second sync writes nothing. The
// root's own attributes travel the same way, in every direction (local or
// served by a daemon on either side). The attributes are read here with
// the system's calls, independently of the program. A daemon too old to
// list the root's attributes (a relay drops the list from its answers)
// leaves them as they are on both sides, and the run says so.
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_tree.h"
#include "e2e_util.h"
#include "hostile_server.h"
#include "vozo_util.h"

namespace {

namespace fs = std::filesystem;

// Every attribute of the user namespace of `root` and below, "path:name"
// → value ("." for the root itself).
std::map<std::string, std::string> tree_xattrs(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::vector<fs::path> paths{root};
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_symlink()) paths.push_back(e.path());
  }
  for (const fs::path& p : paths) {
    const std::string rel = fs::relative(p, root).string();
    for (const std::string& name : e2e::xattr_names(p.string())) {
      char value[4096];
      const ssize_t n = lgetxattr(p.c_str(), ("user." + name).c_str(), value, sizeof value);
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
    set_attr(src, "top", "root");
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
    EXPECT_EQ(copied.count(".:top"), 1u);

    // Same length, new value; added; removed; one of the destination's own.
    set_attr(src / "d", "da", "DVAL");
    set_attr(src / "f", "fa", "two");
    set_attr(src, "top", "ROOT");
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
                                   "- " + d + "/f:fb", "+ " + d + "/d/sub:added", "+ " + d + "/plain_dir:first",
                                   "X " + d + ":top"}) {
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
    }

    r = run({"mode=sync", flags + ",file_ops,counters"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "a second sync found work";
    EXPECT_EQ(total_write(r), 0) << r.err;

    // Restore the source for the next round.
    set_attr(src / "d", "da", "dval");
    set_attr(src / "d", "db", "removed later");
    set_attr(src / "f", "fa", "one");
    set_attr(src / "f", "fb", "bye");
    set_attr(src, "top", "root");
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

// --- The root's own attributes. ---

struct RootCase {
  const char* direction;
  bool remote_src;
  bool remote_dst;
  const char* mode;
};

constexpr RootCase kRootCases[] = {
    {"local to local", false, false, "cp"},   {"local to local", false, false, "sync"},
    {"local to remote", false, true, "cp"},   {"local to remote", false, true, "sync"},
    {"remote to local", true, false, "cp"},   {"remote to local", true, false, "sync"},
    {"remote to remote", true, true, "cp"},   {"remote to remote", true, true, "sync"},
};

TEST(RootXattrE2E, TheRootsOwnAttributesTravelInEveryDirection) {
  e2e::TempDir tmp;
  if (lsetxattr(tmp.path().c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  const std::string users = tmp.write("users.ini", "[alice]\npasswd=pw\n", 0600);
  e2e::Served a(tmp.path() + "/a", users);
  e2e::Served b(tmp.path() + "/b", users);
  int n = 0;
  for (const RootCase& c : kRootCases) {
    SCOPED_TRACE(std::string(c.direction) + ", mode=" + c.mode);
    const std::string id = std::to_string(n++);
    // Where the test sees the trees, and what zidi is given (a remote
    // destination shows in traces by its path on the daemon).
    const fs::path src = (c.remote_src ? a.root : tmp.path()) + "/src" + id;
    const fs::path dst = (c.remote_dst ? b.root : tmp.path()) + "/dst" + id;
    const std::string from = c.remote_src ? a.url("/src" + id) : src.string();
    const std::string to = c.remote_dst ? b.url("/dst" + id) : dst.string();
    const std::string shown = c.remote_dst ? "/dst" + id : dst.string();
    auto run = [&](const std::string& mode, const std::string& flags) {
      return e2e::run_zidi({"mode=" + mode, "if=" + from, "of=" + to, "flag=xattr" + flags});
    };

    fs::create_directories(src / "sub");
    e2e::write_file((src / "f").string(), "file");
    set_attr(src / "sub", "s", "below");
    set_attr(src, "keep", "same");
    set_attr(src, "gone", "removed later");
    set_attr(src, "len", "aaaa");
    e2e::Result r = run(c.mode, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::xattrs_of(dst), "user.gone=removed later;user.keep=same;user.len=aaaa;");
    e2e::expect_same_tree(src, dst);

    // Removed, same length with a new value, added; one of the destination's own.
    remove_attr(src, "gone");
    set_attr(src, "len", "bbbb");
    set_attr(src, "new", "n");
    set_attr(dst, "own", "o");
    const std::string before = e2e::xattrs_of(dst);
    r = run("sync", ",file_ops,dry_run");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::xattrs_of(dst), before) << "a dry run changed the root";
    EXPECT_NE(r.out.find("- " + shown + ":gone\n"), std::string::npos) << r.out;

    r = run(c.mode, ",file_ops");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {":len\n", ":new\n"}) {
      EXPECT_NE(r.out.find(" " + shown + name), std::string::npos) << name << "\n" << r.out;
    }
    if (std::string(c.mode) == "cp") {
      // A copy writes and never deletes.
      EXPECT_EQ(e2e::xattrs_of(dst), "user.gone=removed later;user.keep=same;user.len=bbbb;user.new=n;user.own=o;");
      continue;
    }
    for (const std::string& line : {"- " + shown + ":gone", "- " + shown + ":own", "X " + shown + ":len",
                                     "+ " + shown + ":new"}) {
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_EQ(e2e::xattrs_of(dst), "user.keep=same;user.len=bbbb;user.new=n;");
    e2e::expect_same_tree(src, dst);
    r = run("sync", ",file_ops");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "a second sync found work";
  }
}

// A sync that deletes files and a directory carrying attributes removes
// them whole: their attributes go with them, and only the attributes of
// entries that stay are removed one by one. The run ends cleanly (no
// failed entry) in every direction.
TEST(DeletedXattrE2E, DeletingAnEntryTakesItsAttributesWithIt) {
  e2e::TempDir tmp;
  if (lsetxattr(tmp.path().c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  const std::string users = tmp.write("users.ini", "[alice]\npasswd=pw\n", 0600);
  e2e::Served a(tmp.path() + "/a", users);
  e2e::Served b(tmp.path() + "/b", users);
  int n = 0;
  for (const RootCase& c : kRootCases) {
    if (std::string(c.mode) != "sync") continue;
    SCOPED_TRACE(c.direction);
    const std::string id = std::to_string(n++);
    const fs::path src = (c.remote_src ? a.root : tmp.path()) + "/src" + id;
    const fs::path dst = (c.remote_dst ? b.root : tmp.path()) + "/dst" + id;
    const std::string from = c.remote_src ? a.url("/src" + id) : src.string();
    const std::string to = c.remote_dst ? b.url("/dst" + id) : dst.string();
    const std::string shown = c.remote_dst ? "/dst" + id : dst.string();
    auto sync = [&] { return e2e::run_zidi({"mode=sync", "if=" + from, "of=" + to, "flag=xattr,file_ops"}); };

    fs::create_directories(src / "sub");
    fs::create_directories(src / "gdir");
    for (const char* f : {"keep", "gone", "sub/gone2", "gdir/f"}) e2e::write_file((src / f).string(), f);
    for (const char* p : {"gone", "sub/gone2", "gdir", "gdir/f"}) set_attr(src / p, "k", p);
    set_attr(src / "keep", "stays", "1");
    set_attr(src / "keep", "drop", "2");
    e2e::Result r = sync();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree_xattrs(dst), tree_xattrs(src));

    fs::remove(src / "gone");
    fs::remove(src / "sub" / "gone2");
    fs::remove_all(src / "gdir");
    remove_attr(src / "keep", "drop");
    r = sync();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    for (const std::string& line : {"- " + shown + "/gone\n", "- " + shown + "/sub/gone2\n",
                                     "- " + shown + "/gdir/\n", "- " + shown + "/keep:drop\n"}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    EXPECT_EQ(r.out.find(":k\n"), std::string::npos) << "a deleted entry's attribute removed on its own\n" << r.out;
    EXPECT_EQ(tree_xattrs(dst), (std::map<std::string, std::string>{{"keep:stays", "1"}}));
    EXPECT_FALSE(fs::exists(dst / "gone") || fs::exists(dst / "sub" / "gone2") || fs::exists(dst / "gdir"));
    r = sync();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "a second sync found work";
  }
}

// The stat answers of an older daemon: the line without the attribute list
// it was asked for.
void drop_attribute_list(const e2e::HostileReq& q, e2e::HostileReply& r) {
  if (q.code != VOZO_CODE_STAT) return;
  std::string data = e2e::hostile_answer_data(r.body);
  const size_t tab = data.rfind('\t');
  // The request ends with the listing flags in hexadecimal: attributes asked
  // for (0x4), with or without other kinds.
  const size_t flag_at = q.text.rfind('\t');
  if (tab == std::string::npos || flag_at == std::string::npos) return;
  if ((std::stoul(q.text.substr(flag_at + 1), nullptr, 16) & 0x4) == 0) return;
  data.erase(tab).push_back('\0');
  r.raw = e2e::hostile_frame(q.cmd, e2e::hostile_data_answer(data), r.proto);
}

TEST(RootXattrE2E, AnOlderDaemonLeavesTheRootsAttributesAlone) {
  e2e::TempDir tmp;
  if (lsetxattr(tmp.path().c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  const std::string users = tmp.write("users.ini", "[alice]\npasswd=secret\n", 0600);
  e2e::Served served(tmp.path() + "/served", users);
  e2e::HostileServer old(served.vozo.port(), drop_attribute_list);
  for (const bool remote_src : {false, true}) {
    SCOPED_TRACE(remote_src ? "older daemon as the source" : "older daemon as the destination");
    const fs::path src = remote_src ? fs::path(served.root) / "src" : fs::path(tmp.path()) / "src";
    const fs::path dst = remote_src ? fs::path(tmp.path()) / "dst" : fs::path(served.root) / "dst";
    fs::create_directories(src / "sub");
    fs::create_directories(dst);
    set_attr(src, "from_source", "s");
    set_attr(src / "sub", "below", "b");
    set_attr(dst, "own", "o");
    const std::string from = remote_src ? old.url("/src") : src.string();
    const std::string to = remote_src ? dst.string() : old.url("/dst");
    e2e::Result r = e2e::run_zidi({"mode=sync", "if=" + from, "of=" + to, "flag=xattr", "level=warn"}, true);
    EXPECT_EQ(r.status, 2) << r.err;  // completed with warnings
    EXPECT_NE(r.err.find("attributes of the root not listed"), std::string::npos) << r.err;
    EXPECT_EQ(e2e::xattrs_of(dst), "user.own=o;");
    EXPECT_EQ(e2e::xattrs_of(dst / "sub"), "user.below=b;") << "the other attributes still travel";
  }
}

}  // namespace
