// End to end: what each copy mode does to a destination that already holds
// files (an older one, a newer one, an identical one and extra entries: no
// copy mode removes anything), and metadata-only changes (modes, owners,
// groups of files, links, directories and the root) that every sync variant
// and the comparing copy modes apply without writing any data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_tree.h"
#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;
using e2e::Child;
using e2e::Result;

void put(const fs::path& p, const std::string& data, long long mtime) {
  std::ofstream(p, std::ios::binary) << data;
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

long long mtime_of(const fs::path& p) {
  struct stat sb {};
  return lstat(p.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_mtime) : -1;
}

// A counter of the summary on standard error, or -1 when it is missing.
long long summary_count(const Result& r, const std::string& name) {
  const size_t pos = r.err.find(name + "=");
  if (pos == std::string::npos) return -1;
  return std::stoll(r.err.substr(pos + name.size() + 1));
}

bool has_line(const std::string& out, const std::string& line) {
  return out.find(line + "\n") != std::string::npos;
}

struct ModesE2E : ::testing::Test {
  e2e::TempDir tmp;
  fs::path src = fs::path(tmp.path()) / "src";
  fs::path dst = fs::path(tmp.path()) / "dst";

  Result run(const std::vector<std::string>& args) {
    std::vector<std::string> all{"if=" + src.string(), "of=" + dst.string()};
    all.insert(all.end(), args.begin(), args.end());
    Child c(e2e::default_zidi().bin(), all);
    return c.finish();
  }
};

// Source and destination as a user finds them: in the top directory and in
// a subdirectory, a file older in the destination, one newer in the
// destination, one identical, one only in the source; extra files and an
// extra directory only in the destination.
void make_pair(const fs::path& src, const fs::path& dst) {
  const long long t = 1600000000;
  for (const fs::path& sub : {fs::path(), fs::path("sub")}) {
    fs::create_directories(src / sub);
    fs::create_directories(dst / sub);
    put(src / sub / "older", "source of older", t);
    put(dst / sub / "older", "dest older", t - 1000);  // same size would not matter
    put(src / sub / "newer", "source of newer", t);
    put(dst / sub / "newer", "dest newer, edited", t + 1000);
    put(src / sub / "same", "identical", t);
    put(dst / sub / "same", "identical", t);
    put(src / sub / "new", "only in the source", t);
    put(dst / sub / "extra", "only in the destination", t);
  }
  fs::create_directories(dst / "extra_dir" / "deeper");
  put(dst / "extra_dir" / "deeper" / "kept", "kept", t);
}

TEST_F(ModesE2E, CopyModesReplaceOnlyWhatTheyPromiseAndNeverDelete) {
  struct Case {
    const char* mode;
    bool older_replaced;
    bool newer_replaced;
    bool same_written;
  };
  const Case cases[] = {
      {"copy_no_overwrite", false, false, false},
      {"copy_newer", true, false, false},
      {"copy_diff_size_date", true, true, false},
      {"copy_overwrite", true, true, true},
      {"cp", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(src);
    fs::remove_all(dst);
    make_pair(src, dst);
    Result r = run({std::string("mode=") + c.mode, "flag=file_ops"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const fs::path& sub : {fs::path(), fs::path("sub")}) {
      SCOPED_TRACE(sub.string());
      const std::string d = sub.empty() ? dst.string() : (dst / sub).string();
      EXPECT_EQ(e2e::read_file(dst / sub / "new"), "only in the source");
      EXPECT_EQ(e2e::read_file(dst / sub / "older"), c.older_replaced ? "source of older" : "dest older");
      EXPECT_EQ(mtime_of(dst / sub / "older"), c.older_replaced ? 1600000000 : 1600000000 - 1000);
      EXPECT_EQ(e2e::read_file(dst / sub / "newer"), c.newer_replaced ? "source of newer" : "dest newer, edited");
      EXPECT_EQ(mtime_of(dst / sub / "newer"), c.newer_replaced ? 1600000000 : 1600000000 + 1000);
      EXPECT_EQ(e2e::read_file(dst / sub / "same"), "identical");
      EXPECT_EQ(has_line(r.out, "+ " + d + "/same"), c.same_written) << r.out;
      EXPECT_EQ(e2e::read_file(dst / sub / "extra"), "only in the destination");
      EXPECT_EQ(r.out.find("- "), std::string::npos) << r.out;
    }
    EXPECT_EQ(e2e::read_file(dst / "extra_dir" / "deeper" / "kept"), "kept");
  }
}

// A dry run of copy_no_overwrite names only the missing entries.
TEST_F(ModesE2E, NoOverwriteDryRunNamesOnlyMissingEntries) {
  make_pair(src, dst);
  fs::create_directories(src / "new_dir");
  put(src / "new_dir" / "n", "n", 1600000000);
  Result r = run({"mode=copy_no_overwrite", "flag=dry_run"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string d = dst.string();
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  const std::vector<std::string> expected{"+ " + d + "/new", "+ " + d + "/new_dir/", "+ " + d + "/new_dir/n",
                                          "+ " + d + "/sub/new"};
  EXPECT_EQ(lines, expected) << r.out;
  EXPECT_FALSE(fs::exists(dst / "new"));
}

// A tree with a file, a private file, a directory, a link and an owned
// file; the destination is an exact copy of it.
struct MetaE2E : ModesE2E {
  void SetUp() override {
    fs::create_directories(src / "dir" / "inner");
    put(src / "file", std::string(5000, 'f'), 1600000000);
    put(src / "dir" / "g", "g", 1600000000);
    put(src / "dir" / "inner" / "h", "h", 1600000000);
    fs::create_symlink("file", src / "link");
    ASSERT_EQ(run({"mode=cp"}).status, 0);
    e2e::expect_same_tree(src, dst);
  }
  // chmod 600 file, chmod 700 dir, chown of a file, a link, a directory,
  // and a new mode for the root.
  void change_metadata() {
    ASSERT_EQ(chmod((src / "file").c_str(), 0600), 0);
    ASSERT_EQ(chmod((src / "dir").c_str(), 0700), 0);
    ASSERT_EQ(lchown((src / "dir" / "g").c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown((src / "link").c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown((src / "dir" / "inner").c_str(), 1, 2), 0);
    ASSERT_EQ(chmod(src.c_str(), 0750), 0);
  }
};

TEST_F(MetaE2E, EverySyncVariantAppliesModesAndOwnersWithoutWritingData) {
  for (const char* mode : {"sync", "sync_diff_size_date", "sync_diff_size_date_bin", "sync_diff_size_date_hash",
                           "sync_diff_size_date_rsync", "sync_diff_size_date_auto_hash_rsync"}) {
    SCOPED_TRACE(mode);
    // Back to the state of the copy, then the changes.
    for (const char* p : {"file", "dir/g", "link", "dir/inner"}) ASSERT_EQ(lchown((src / p).c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((src / "file").c_str(), 0644), 0);
    ASSERT_EQ(chmod((src / "dir").c_str(), 0755), 0);
    ASSERT_EQ(chmod(src.c_str(), 0755), 0);
    ASSERT_EQ(run({"mode=sync"}).status, 0);
    e2e::expect_same_tree(src, dst);
    change_metadata();
    const auto before = e2e::snapshot(dst);

    Result dry = run({std::string("mode=") + mode, "flag=dry_run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(e2e::snapshot(dst), before) << "a dry run changed the destination";

    Result r = run({std::string("mode=") + mode, "flag=file_ops,counters"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dry.out);
    EXPECT_EQ(summary_count(r, "total_write"), 0) << r.err;
    e2e::expect_same_tree(src, dst);
    const std::string d = dst.string();
    EXPECT_TRUE(has_line(r.out, "M " + d + "/dir/")) << r.out;
    EXPECT_TRUE(has_line(r.out, "M " + d + "/dir/inner/")) << r.out;
    EXPECT_TRUE(has_line(r.out, "M " + d + "/")) << r.out;
    if (std::string(mode) == "sync" || std::string(mode) == "sync_diff_size_date") {
      // The other variants check every file's content: theirs are traced
      // as transfers, and still write nothing.
      EXPECT_TRUE(has_line(r.out, "M " + d + "/file")) << r.out;
      EXPECT_TRUE(has_line(r.out, "M " + d + "/link")) << r.out;
      EXPECT_TRUE(has_line(r.out, "M " + d + "/dir/g")) << r.out;
      EXPECT_EQ(summary_count(r, "meta_update_count"), 6) << r.err;
    } else {
      EXPECT_GE(summary_count(r, "meta_update_count"), 3) << r.err;
    }

    Result again = run({std::string("mode=") + mode, "flag=file_ops,counters"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(summary_count(again, "meta_update_count"), 0) << again.err;
    EXPECT_EQ(summary_count(again, "total_write"), 0) << again.err;
    EXPECT_EQ(again.out.find("M "), std::string::npos) << again.out;
  }
}

// The comparing copy modes give the entries they keep the source's mode
// and owner too (not the root's: a copy gives the root only its times).
TEST_F(MetaE2E, ComparingCopyModesApplyMetadataToKeptEntries) {
  for (const char* mode : {"copy_diff_size_date", "copy_newer"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(run({"mode=sync"}).status, 0);
    change_metadata();
    ASSERT_EQ(chmod(src.c_str(), 0755), 0);
    Result r = run({std::string("mode=") + mode, "flag=file_ops,counters"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_count(r, "total_write"), 0) << r.err;
    EXPECT_EQ(summary_count(r, "meta_update_count"), 5) << r.err;
    EXPECT_TRUE(has_line(r.out, "M " + dst.string() + "/file")) << r.out;
    e2e::expect_same_tree(src, dst);
    for (const char* p : {"file", "dir/g", "link", "dir/inner"}) ASSERT_EQ(lchown((src / p).c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((src / "file").c_str(), 0644), 0);
    ASSERT_EQ(chmod((src / "dir").c_str(), 0755), 0);
  }
}

// copy_no_overwrite leaves the metadata of what exists alone.
TEST_F(MetaE2E, NoOverwriteLeavesExistingMetadataAlone) {
  change_metadata();
  Result r = run({"mode=copy_no_overwrite", "flag=file_ops,counters"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(summary_count(r, "meta_update_count"), 0) << r.err;
  struct stat sb {};
  ASSERT_EQ(stat((dst / "file").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
}

// Without root rights the owner is not compared: a mode change alone is
// applied, and a source owned by someone else causes no failure.
TEST_F(MetaE2E, AsAnOrdinaryUserOnlyModesAreApplied) {
  for (const fs::path& tree : {src, dst}) {
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
      ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(lchown(tree.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod((src / "file").c_str(), 0600), 0);
  ASSERT_EQ(lchown((src / "dir" / "g").c_str(), 0, 0), 0);  // not ours to give
  Result r = e2e::run_bin("/usr/bin/setpriv",
                          {"--reuid=65534", "--regid=65534", "--clear-groups", e2e::default_zidi().bin(),
                           "mode=sync", "flag=file_ops,counters", "if=" + src.string(), "of=" + dst.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "M " + dst.string() + "/file\n");
  struct stat sb {};
  ASSERT_EQ(stat((dst / "file").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dst / "dir" / "g").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, 65534u);
}

}  // namespace
