// Type conflicts in the copy modes, in every direction: a source directory
// meeting a destination file, a small and a big source file meeting a
// destination directory. A copy deletes nothing: each conflicting entry
// stays as the destination had it, is counted as failed and (where the
// destination is local) named in a "warning:" line; the run ends with
// status 2 and everything else arrives. A sync replaces the entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;

const std::string kBig = pattern(3u << 20, 5);  // streamed, not batched

void make_source(const std::string& r) {
  fs::create_directories(r + "/x");
  write_file(r + "/x/inside", "in\n");
  write_file(r + "/y", "small\n");
  write_file(r + "/big", kBig);
  write_file(r + "/plain", "plain\n");
}

// The destination before each run: the same names with the other kind.
void make_destination(const std::string& r) {
  fs::remove_all(r);
  fs::create_directories(r + "/y");
  fs::create_directories(r + "/big");
  write_file(r + "/x", "a file\n");
  write_file(r + "/y/keep", "keep y\n");
  write_file(r + "/big/keep", "keep big\n");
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
    for (const char* mode : {"cp", "copy_diff_size_date", "copy_newer", "copy_no_overwrite"}) {
      SCOPED_TRACE(std::string(d.name) + " " + mode);
      make_destination(d.view);
      Result r = zidi({"mode=" + std::string(mode), "if=" + d.src, "of=" + d.dst});
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(read_file(d.view + "/x"), "a file\n");
      EXPECT_EQ(read_file(d.view + "/y/keep"), "keep y\n");
      EXPECT_EQ(read_file(d.view + "/big/keep"), "keep big\n");
      EXPECT_EQ(read_file(d.view + "/plain"), "plain\n");
      // Named where zidi itself meets the conflict: in the comparing modes
      // always, in cp where the destination is local (a daemon refuses
      // the others and they are counted).
      if (local_dst || std::string(mode) != "cp") {
        const std::string at = local_dst ? d.view : "/out";
        for (const std::string& line :
             {"warning: cannot overwrite non-directory with directory: " + at + "/x\n",
              "warning: cannot overwrite directory with non-directory: " + at + "/y\n",
              "warning: cannot overwrite directory with non-directory: " + at + "/big\n"}) {
          EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
        }
        EXPECT_NE(r.err.find("warning: 3 entries failed\n"), std::string::npos) << r.err;
      }
    }
    // A sync puts the source's kind in place.
    SCOPED_TRACE(std::string(d.name) + " sync");
    make_destination(d.view);
    Result r = zidi({"mode=sync", "if=" + d.src, "of=" + d.dst});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rsync_diff(dir.path() + "/src", d.view, {"-c", "--no-times", "--omit-dir-times"}), "");
  }
}

}  // namespace
