// Two remote sides that are one served tree: a destination inside its
// source, or a sync's source inside its destination, is refused before the
// run (status 1, both sides named without their passwords), also when the
// host is written another way or the path holds "." and "..". Distinct
// paths on one daemon, or a nested part the filter leaves out, run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;

TEST(RemoteNesting, OneServedTreeIsRefused) {
  TempDir dir;
  const std::string served = dir.path() + "/served";
  fs::create_directories(served + "/src/sub");
  write_file(served + "/src/sub/f", "f\n");
  Server vozo(served, dir.path() + "/users");
  // The same daemon under the name "localhost".
  std::string other_name = vozo.url("/");
  other_name.replace(other_name.find("127.0.0.1"), 9, "localhost");
  other_name.pop_back();
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the start of the reason; empty: the run goes
  };
  const std::string hidden = "qvp://user:pwd@host:port";
  const std::vector<Case> cases{
      {{"mode=cp", "if=" + vozo.url("/src"), "of=" + vozo.url("/src/inner")},
       "error: the destination [" + hidden + "/src/inner] is inside the source [" + hidden + "/src]"},
      {{"mode=sync", "if=" + vozo.url("/src/sub"), "of=" + other_name + "/src"},
       "error: the source [" + hidden + "/src/sub] is inside the destination [" + hidden + "/src]"},
      {{"mode=sync", "if=" + vozo.url("/src"), "of=" + other_name + "//x/../src/./"},
       "error: The source url and destination url cannot be the same"},
      {{"mode=cp", "if=" + vozo.url("/src"), "of=" + vozo.url("/srcx")}, ""},
      {{"mode=cp", "if=" + vozo.url("/src"), "of=" + vozo.url("/src/inner"), "filter=-/inner/"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Result r = zidi(c.args);
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find(kPass), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(served + "/src/inner/sub"));
    EXPECT_EQ(read_file(served + "/src/sub/f"), "f\n");
  }
  EXPECT_EQ(read_file(served + "/srcx/sub/f"), "f\n");
  EXPECT_EQ(read_file(served + "/src/inner/sub/f"), "f\n");  // the filtered nested copy
  EXPECT_FALSE(fs::exists(served + "/src/inner/inner"));
}

}  // namespace
