// A copy towards a daemon puts a streamed file where the destination has
// a symbolic link: the link itself is replaced, its target (here a file
// outside the served tree) is never written through.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;

TEST(LinkReplaced, StreamedFileTakesTheLinksPlace) {
  TempDir dir;
  const std::string served = dir.path() + "/served";
  const std::string outside = dir.path() + "/outside";
  const std::string big = pattern(3u << 20, 7);  // over the batch limit: streamed
  fs::create_directories(dir.path() + "/src");
  fs::create_directories(served + "/src");
  write_file(dir.path() + "/src/big", big);
  write_file(served + "/src/big", big);
  Server vozo(served, dir.path() + "/users");
  const std::vector<std::pair<const char*, std::string>> sources{{"push", dir.path() + "/src"},
                                                                 {"remote to remote", vozo.url("/src")}};
  for (const auto& [name, from] : sources) {
    for (const char* mode : {"cp", "copy_diff_size_date", "sync"}) {
      SCOPED_TRACE(std::string(name) + " " + mode);
      fs::remove_all(served + "/out");
      fs::create_directories(served + "/out");
      write_file(outside, "outside\n");
      ASSERT_EQ(symlink(outside.c_str(), (served + "/out/big").c_str()), 0);
      Result r = zidi({"mode=" + std::string(mode), "if=" + from, "of=" + vozo.url("/out")});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(fs::is_symlink(served + "/out/big"));
      EXPECT_EQ(read_file(served + "/out/big"), big);
      EXPECT_EQ(read_file(outside), "outside\n");
    }
  }
}

}  // namespace
