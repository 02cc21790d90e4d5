// param=max_rate= holds a whole run to the limit in every direction, also
// when everything it moves is small files: 768 KiB of 8 KiB files at
// 512 KiB/s take about a second and a half, not a few milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;

constexpr int kFiles = 96;
constexpr size_t kFileSize = 8192;

void make_small_files(const std::string& root) {
  fs::create_directories(root + "/a");
  fs::create_directories(root + "/b");
  for (int i = 0; i < kFiles; ++i) {
    write_file(root + (i % 2 == 0 ? "/a/f" : "/b/f") + std::to_string(i), pattern(kFileSize, static_cast<unsigned>(i)));
  }
}

TEST(RateLimit, SmallFilesAreHeldToTheLimitInEveryDirection) {
  TempDir dir;
  const std::string served = dir.path() + "/served";
  make_small_files(dir.path() + "/src");
  make_small_files(served + "/src");
  Server vozo(served, dir.path() + "/users");
  struct Case {
    const char* name;
    std::string src;
    std::string dst;
    std::string view;
  };
  const std::vector<Case> cases{
      {"local", dir.path() + "/src", dir.path() + "/local", dir.path() + "/local"},
      {"push", dir.path() + "/src", vozo.url("/push"), served + "/push"},
      {"pull", vozo.url("/src"), dir.path() + "/pull", dir.path() + "/pull"},
      {"remote to remote", vozo.url("/src"), vozo.url("/r2r"), served + "/r2r"},
  };
  const double expected_s = static_cast<double>(kFiles * kFileSize) / (512 * 1024);  // 1.5 s
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    Result r = zidi({"mode=cp", "if=" + c.src, "of=" + c.dst, "param=max_rate=512k"});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(took, expected_s * 0.9);
    EXPECT_LT(took, expected_s * 3);  // one budget: not throttled twice
    EXPECT_EQ(rsync_diff(dir.path() + "/src", c.view, {"-c", "--no-times", "--omit-dir-times"}), "");
  }
}

}  // namespace
