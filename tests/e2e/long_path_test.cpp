// Entries whose path passes the 4096-byte limit, in every direction and in
// a copy and a sync: the entry is skipped, named in a "warning:" line and
// the run ends with status 2, while everything else arrives. Also a
// destination deeper than its source, where only the destination's path is
// too long.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;

const std::string kDir(250, 'd');     // one level of the deep chain
const std::string kDeepFile(200, 'f');
constexpr int kLevels = 16;           // 16 * 251 + 201 bytes below the root

// Below `root`: "short" and, kLevels directories down, kDeepFile (unless
// `deep_file` is false), made level by level (no path that long can be
// named at once).
void make_deep_tree(const std::string& root, bool deep_file = true) {
  fs::create_directories(root);
  write_file(root + "/short", "ok\n");
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(mkdirat(fd, kDir.c_str(), 0755), 0);
    const int next = openat(fd, kDir.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  if (!deep_file) {
    close(fd);
    return;
  }
  const int f = openat(fd, kDeepFile.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(write(f, "deep\n", 5), 5);
  close(f);
  close(fd);
}

// The deepest directory of the chain below `root` exists.
bool chain_exists(const std::string& root, int levels) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    const int next = openat(fd, kDir.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  close(fd);
  return true;
}

class LongPath : public ::testing::Test {
 protected:
  // Trees this deep are beyond std::filesystem's removal; rm walks them.
  ~LongPath() override {
    const std::string cmd = "rm -rf '" + dir_.path() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  TempDir dir_;
};

TEST_F(LongPath, TooLongEntryIsSkippedNamedAndCounted) {
  const std::string local_src = dir_.path() + "/src";
  const std::string served = dir_.path() + "/served";
  make_deep_tree(local_src);
  make_deep_tree(served + "/src");
  Server vozo(served, dir_.path() + "/users");
  struct Case {
    const char* name;
    std::string src;    // the source as zidi is given it
    std::string shown;  // the source path the warning names
    std::string dst;
    std::string dst_view;
  };
  const std::vector<Case> cases{
      {"local", local_src, local_src, dir_.path() + "/local_out", dir_.path() + "/local_out"},
      {"push", local_src, local_src, vozo.url("/push_out"), served + "/push_out"},
      {"pull", vozo.url("/src"), "/src", dir_.path() + "/pull_out", dir_.path() + "/pull_out"},
      {"remote to remote", vozo.url("/src"), "/src", vozo.url("/r2r_out"), served + "/r2r_out"},
  };
  const std::string beyond = "/" + kDir + "/";
  for (const Case& c : cases) {
    for (const std::vector<std::string>& more : std::vector<std::vector<std::string>>{
             {"mode=cp"}, {"mode=sync"}, {"mode=sync", "flag=a_rdir"}}) {
      SCOPED_TRACE(std::string(c.name) + " " + more.back());
      std::vector<std::string> args{"if=" + c.src, "of=" + c.dst};
      args.insert(args.end(), more.begin(), more.end());
      Result r = zidi(args);
      EXPECT_EQ(r.status, 2) << r.err.substr(0, 300);
      const std::string warning = "warning: path too long, skipped: " + c.shown + beyond;
      EXPECT_EQ(r.err.rfind(warning, 0), 0u) << r.err.substr(0, 300);
      EXPECT_NE(r.err.find(kDeepFile + "\nwarning: 1 entry failed\n"), std::string::npos) << r.err.substr(0, 300);
      EXPECT_EQ(read_file(c.dst_view + "/short"), "ok\n");
      EXPECT_TRUE(chain_exists(c.dst_view, kLevels));  // everything but the file itself
    }
  }
}

// A sync that would delete a destination entry whose path is too long
// cannot: it names the entry and leaves it, and the run ends with status 2.
TEST_F(LongPath, SyncCannotDeleteAnEntryBeyondTheLimit) {
  const std::string src = dir_.path() + "/src";
  const std::string dst = dir_.path() + "/dst";
  make_deep_tree(dst);
  make_deep_tree(src, false);
  std::string rel;
  for (int i = 0; i < kLevels; ++i) rel += "/" + kDir;
  Result r = zidi({"mode=sync", "if=" + src, "of=" + dst});
  EXPECT_EQ(r.status, 2) << r.err.substr(0, 300);
  EXPECT_EQ(r.err.rfind("warning: path too long, skipped: " + dst + rel + "/" + kDeepFile + "\n", 0), 0u)
      << r.err.substr(0, 300);
  EXPECT_TRUE(chain_exists(dst, kLevels));
}

// The source's paths fit; below a deeper destination the last directory's
// path does not: that directory is skipped as the destination names it.
TEST_F(LongPath, DestinationDeeperThanItsSource) {
  const std::string src = dir_.path() + "/s";
  fs::create_directories(src);
  write_file(src + "/short", "ok\n");
  std::string rel;
  for (int i = 0; i < kLevels; ++i) rel += "/" + kDir;
  fs::create_directories(src + rel);
  const std::string dst = dir_.path() + "/" + std::string(200, 'o');
  Result r = zidi({"mode=cp", "if=" + src, "of=" + dst});
  EXPECT_EQ(r.status, 2) << r.err.substr(0, 300);
  EXPECT_EQ(r.err.rfind("warning: path too long, skipped: " + dst + "/", 0), 0u) << r.err.substr(0, 300);
  EXPECT_EQ(read_file(dst + "/short"), "ok\n");
  EXPECT_TRUE(chain_exists(dst, kLevels - 1));
  EXPECT_FALSE(chain_exists(dst, kLevels));
}

}  // namespace
