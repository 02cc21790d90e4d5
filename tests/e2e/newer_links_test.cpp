// copy_newer over a hard-link group whose file is newer in the source: the
// file is written again, and every name of the group follows it onto the
// new file (none stays on the old one), in every direction.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;

void make_group(const std::string& dir, const std::string& data, long long mtime) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_file(dir + "/a", data);
  set_mtime(dir + "/a", mtime);
  ASSERT_EQ(link((dir + "/a").c_str(), (dir + "/b").c_str()), 0);
}

ino_t inode_of(const std::string& path) {
  struct stat sb {};
  return lstat(path.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

TEST(NewerLinks, EveryNameFollowsTheRewrittenFile) {
  TempDir dir;
  const std::string served = dir.path() + "/served";
  Server vozo(served, dir.path() + "/users");
  struct Case {
    const char* name;
    std::string src_view, src, dst_view, dst;
  };
  const std::vector<Case> cases{
      {"local", dir.path() + "/s", dir.path() + "/s", dir.path() + "/d", dir.path() + "/d"},
      {"push", dir.path() + "/s", dir.path() + "/s", served + "/d", vozo.url("/d")},
      {"pull", served + "/s", vozo.url("/s"), dir.path() + "/d", dir.path() + "/d"},
      {"remote to remote", served + "/s", vozo.url("/s"), served + "/d", vozo.url("/d")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_group(c.src_view, "newer content\n", 1600000000);
    make_group(c.dst_view, "old\n", 1500000000);
    Result r = zidi({"mode=copy_newer", "flag=hardlinks", "if=" + c.src, "of=" + c.dst});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* n : {"/a", "/b"}) EXPECT_EQ(read_file(c.dst_view + n), "newer content\n") << n;
    EXPECT_EQ(inode_of(c.dst_view + "/a"), inode_of(c.dst_view + "/b"));
  }
}

}  // namespace
