// Type conflicts in the copy modes, in every direction: a source directory
// meeting a destination file, a small and a big source file meeting a
// destination directory. A copy deletes nothing: each conflicting entry
// stays as the destination had it (its time too), is counted as failed and
// named in a "warning:" line (copy_no_overwrite, which replaces nothing,
// only names the directory it cannot bring in); the run ends with status 2 and everything
// else arrives. A dry run finds the same conflicts and lists the same
// operations. A sync replaces the entries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;

const std::string kBig = pattern(3u << 20, 5);  // streamed, not batched

long long mtime_of(const std::string& path) {
  struct stat sb {};
  return lstat(path.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_mtime) : -1;
}

// The lines of a file_ops trace, in order of their text: a dry run and a
// real run list the same operations, not always in the same order.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

void make_source(const std::string& r) {
  fs::create_directories(r + "/x");
  write_file(r + "/x/inside", "in\n");
  write_file(r + "/y", "small\n");
  write_file(r + "/big", kBig);
  write_file(r + "/plain", "plain\n");
  // Attributes of the conflicting entries must not reach the kept ones.
  setxattr((r + "/x").c_str(), "user.from", "dir", 3, 0);
  setxattr((r + "/y").c_str(), "user.from", "file", 4, 0);
  // Entries the destination has of the same kind, with fewer attributes.
  write_file(r + "/kept", "new\n");
  fs::create_directories(r + "/keptdir");
  setxattr((r + "/kept").c_str(), "user.from", "file", 4, 0);
  setxattr((r + "/keptdir").c_str(), "user.from", "dir", 3, 0);
}

bool has_xattr(const std::string& path) { return lgetxattr(path.c_str(), "user.from", nullptr, 0) >= 0; }

// The destination before each run: the same names with the other kind.
void make_destination(const std::string& r) {
  fs::remove_all(r);
  fs::create_directories(r + "/y");
  fs::create_directories(r + "/big");
  write_file(r + "/x", "a file\n");
  write_file(r + "/y/keep", "keep y\n");
  write_file(r + "/big/keep", "keep big\n");
  write_file(r + "/kept", "old content\n");  // differs in size: never current
  fs::create_directories(r + "/keptdir");
}

TEST(CopyConflict, EntryOfTheOtherKindStaysAndFails) {
  TempDir dir;
  const std::string served = dir.path() + "/served";
  make_source(dir.path() + "/src");
  make_source(served + "/src");
  Server vozo(served, dir.path() + "/users");
  struct Direction {
    const char* name;
    std::string src;
    std::string dst;
    std::string view;
  };
  const std::vector<Direction> directions{
      {"local", dir.path() + "/src", dir.path() + "/out", dir.path() + "/out"},
      {"push", dir.path() + "/src", vozo.url("/out"), served + "/out"},
      {"pull", vozo.url("/src"), dir.path() + "/out", dir.path() + "/out"},
      {"remote to remote", vozo.url("/src"), vozo.url("/out"), served + "/out"},
  };
  for (const Direction& d : directions) {
    const bool local_dst = d.view == d.dst;
    const std::string at = local_dst ? d.view : "/out";
    for (const char* mode : {"cp", "copy_diff_size_date", "copy_newer", "copy_no_overwrite"}) {
      SCOPED_TRACE(std::string(d.name) + " " + mode);
      make_destination(d.view);
      set_mtime(d.view + "/x", 1400000000);
      // The dry run meets the conflicts where the real run does.
      Result dry = zidi({"mode=" + std::string(mode), "flag=xattr,dry_run", "if=" + d.src, "of=" + d.dst});
      Result r = zidi({"mode=" + std::string(mode), "flag=xattr,file_ops", "if=" + d.src, "of=" + d.dst});
      EXPECT_EQ(dry.status, 2) << dry.err;
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(sorted_lines(dry.out), sorted_lines(r.out));
      EXPECT_EQ(r.out.find(at + "/x/inside"), std::string::npos) << "nothing below a kept file: " << r.out;
      EXPECT_EQ(read_file(d.view + "/x"), "a file\n");
      EXPECT_EQ(mtime_of(d.view + "/x"), 1400000000) << "the kept file keeps its time";
      EXPECT_EQ(read_file(d.view + "/y/keep"), "keep y\n");
      EXPECT_FALSE(has_xattr(d.view + "/x"));
      EXPECT_FALSE(has_xattr(d.view + "/y"));
      EXPECT_EQ(read_file(d.view + "/big/keep"), "keep big\n");
      EXPECT_EQ(read_file(d.view + "/plain"), "plain\n");
      // copy_no_overwrite leaves whatever exists, attributes included, and
      // a file meeting a directory is just such an entry; the directory
      // the source has where a file exists cannot come in.
      const bool no_overwrite = std::string(mode) == "copy_no_overwrite";
      if (no_overwrite) {
        EXPECT_EQ(read_file(d.view + "/kept"), "old content\n");
        EXPECT_FALSE(has_xattr(d.view + "/kept"));
        EXPECT_FALSE(has_xattr(d.view + "/keptdir"));
      }
      std::vector<std::string> lines{"warning: cannot overwrite non-directory with directory: " + at + "/x\n"};
      if (!no_overwrite) {
        lines.push_back("warning: cannot overwrite directory with non-directory: " + at + "/y\n");
        lines.push_back("warning: cannot overwrite directory with non-directory: " + at + "/big\n");
      }
      for (const Result* run : {&dry, &r}) {
        for (const std::string& line : lines) EXPECT_NE(run->err.find(line), std::string::npos) << line << run->err;
        if (no_overwrite) {
          EXPECT_EQ(run->err.find("cannot overwrite directory"), std::string::npos) << run->err;
        }
        const std::string failed = no_overwrite ? "warning: 1 entry failed" : "warning: 3 entries failed";
        EXPECT_NE(run->err.find(failed), std::string::npos) << run->err;
      }
    }
    // A sync puts the source's kind in place.
    SCOPED_TRACE(std::string(d.name) + " sync");
    make_destination(d.view);
    Result r = zidi({"mode=sync", "flag=xattr", "if=" + d.src, "of=" + d.dst});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rsync_diff(dir.path() + "/src", d.view, {"-c", "--no-times", "--omit-dir-times"}), "");
  }
}

}  // namespace
