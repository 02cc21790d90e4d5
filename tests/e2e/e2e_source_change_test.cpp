// Sources that change while zidi copies them, in all four directions
// (local, push, pull, remote to remote), and edits that the size/date
// comparison must not miss. A big file is held back by max_rate so that the
// test can rewrite it, at the same size, while its copy is under way: the
// destination must end with one whole version and that version's time, or,
// for a file that never holds still, with a time that makes the next sync
// copy it again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/temp_dir.h"
#include "e2e/e2e_tree.h"
#include "e2e/e2e_util.h"
#include "e2e/vozo_util.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

constexpr size_t kBig = 1u << 20;  // streamed block by block (bs 64 KiB)
constexpr const char* kRate = "param=max_rate=4M";
constexpr int64_t kOldTime = 978307200;

std::string pattern(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 31 >> 7));
  return s;
}

void set_mtime(const std::string& path, int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

int64_t mtime_of(const std::string& path) {
  struct stat sb {};
  return lstat(path.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_mtime) : -1;
}

// Rewrites the file in place (same inode, same size), as an editor saving
// over it or dd with conv=notrunc would.
void rewrite_in_place(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  close(fd);
}

bool partly_written(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return !ec && size > 0 && size < kBig / 2;
}

// True once the file being written in `dir` (its temporary, or with
// `in_place` the file itself) holds some, but less than half, of the
// file: the copy is under way and far from its end. A new local file is
// written without a name until complete: it is found among the open
// descriptors of the writer `pid`.
bool copy_under_way(const std::string& dir, bool in_place, pid_t pid) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (in_place ? name != "big.bin" : name.rfind(".zidi-", 0) != 0) continue;
    if (partly_written(e.path())) return true;
  }
  const std::string unnamed = fs::weakly_canonical(dir).string() + "/#";
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind(unnamed, 0) == 0 && partly_written(e.path())) return true;
  }
  return false;
}

struct Direction {
  const char* name;
  std::string from, to;  // what zidi is given
  std::string src, dst;  // where the test sees the two trees
};

class SourceChange : public ::testing::Test {
 protected:
  TempDir work, etc;
  std::string users = etc.write("users.ini", "[alice]\npasswd=pw\n", 0600);
  Served a{work.path() + "/a", users};
  Served b{work.path() + "/b", users};

  // The four directions, each on trees of its own.
  std::vector<Direction> directions() {
    const std::string w = work.path();
    return {
        {"local", w + "/l_src", w + "/l_dst", w + "/l_src", w + "/l_dst"},
        {"push", w + "/p_src", a.url("/p_dst"), w + "/p_src", a.root + "/p_dst"},
        {"pull", a.url("/g_src"), w + "/g_dst", a.root + "/g_src", w + "/g_dst"},
        {"remote to remote", a.url("/r_src"), b.url("/r_dst"), a.root + "/r_src", b.root + "/r_dst"},
    };
  }

  static std::vector<std::string> sync_args(const Direction& d, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"mode=sync", "if=" + d.from, "of=" + d.to, "bs=65536"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

// One rewrite while the copy runs: the copy starts again and the
// destination gets the new version whole, with its time; written in place
// too (flag inplace), where the second attempt rewrites the file whole.
TEST_F(SourceChange, ARewriteDuringTheCopyIsCopiedAgainWhole) {
  for (const Direction& d : directions()) {
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(d.name) + (in_place ? ", in place" : ""));
      fs::remove_all(d.dst);
      fs::create_directories(d.src);
      fs::create_directories(d.dst);
      write_file(d.src + "/big.bin", pattern(kBig, 'a'));
      set_mtime(d.src + "/big.bin", kOldTime);
      const std::string second = pattern(kBig, 'q');
      std::vector<std::string> more{kRate};
      if (in_place) more.push_back("flag=inplace");
      Child child(default_zidi().bin(), sync_args(d, more));
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!copy_under_way(d.dst, in_place, child.pid()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
      ASSERT_TRUE(copy_under_way(d.dst, in_place, child.pid())) << "the copy never showed a partial file";
      rewrite_in_place(d.src + "/big.bin", second);
      const Result res = child.finish();
      ASSERT_EQ(res.status, 0) << res.err;
      EXPECT_TRUE(read_file(d.dst + "/big.bin") == second) << "the destination mixes two versions";
      EXPECT_EQ(mtime_of(d.dst + "/big.bin"), mtime_of(d.src + "/big.bin"));
    }
  }
}

// A file rewritten without pause fails with a warning naming it; its
// destination's time keeps it out of date, so a sync once it is still
// copies it.
TEST_F(SourceChange, AFileThatKeepsChangingFailsAndIsCopiedLater) {
  for (const Direction& d : directions()) {
    SCOPED_TRACE(d.name);
    fs::create_directories(d.src);
    const std::string path = d.src + "/busy.bin";
    write_file(path, pattern(kBig, 'a'));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (char c = 'a'; !stop.load(); c = c == 'z' ? 'a' : static_cast<char>(c + 1)) {
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd >= 0) {
          (void)!pwrite(fd, &c, 1, static_cast<off_t>(kBig / 2));
          close(fd);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    const Result res = run_zidi(sync_args(d, {kRate}), true);
    stop = true;
    writer.join();
    EXPECT_EQ(res.status, 2) << res.err;
    EXPECT_NE(res.err.find("busy.bin] changed while it was copied"), std::string::npos) << res.err;
    EXPECT_GT(std::llabs(mtime_of(d.dst + "/busy.bin") - mtime_of(path)), 3600);
    const Result again = run_zidi(sync_args(d));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(read_file(d.dst + "/busy.bin") == read_file(path));
  }
}

// A pull racing a push of the same tree: every pulled file is one whole
// version with that version's time, whichever of the two it got.
TEST_F(SourceChange, APullRacingAPushGetsWholeVersions) {
  const std::string served = a.root + "/race";
  const std::string pushed = work.path() + "/race_new";
  const std::string pulled = work.path() + "/race_pulled";
  constexpr int kFiles = 2000;
  auto name = [](int i) { return "/d" + std::to_string(i % 20) + "/f" + std::to_string(i); };
  for (int i = 0; i < kFiles; ++i) {
    const size_t size = 200 + static_cast<size_t>(i * 37 % 3000);
    for (const auto& [root, letter, time] : {std::tuple{served, 'A', 1500000000}, std::tuple{pushed, 'B', 1600000000}}) {
      fs::create_directories(fs::path(root + name(i)).parent_path());
      write_file(root + name(i), std::string(size, letter));
      set_mtime(root + name(i), time);
    }
  }
  Child push(default_zidi().bin(), {"mode=sync", "if=" + pushed, "of=" + a.url("/race"), "bs=65536"});
  std::this_thread::sleep_for(100ms);
  const Result pull = run_zidi({"mode=sync", "if=" + a.url("/race"), "of=" + pulled, "bs=65536"});
  const Result pushed_res = push.finish();
  ASSERT_EQ(pushed_res.status, 0) << pushed_res.err;
  ASSERT_EQ(pull.status, 0) << pull.err;
  int mixed = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string data = read_file(pulled + name(i));
    const int64_t t = mtime_of(pulled + name(i));
    const bool whole = !data.empty() && data == std::string(data.size(), data[0]);
    const bool as_a = whole && data[0] == 'A' && t == 1500000000;
    const bool as_b = whole && data[0] == 'B' && t == 1600000000;
    if (!as_a && !as_b) ++mixed;
  }
  EXPECT_EQ(mixed, 0) << "files matching neither version";
}

// A file edited at the same size one second after the time it was synced
// with: the next sync copies it on file systems that keep whole seconds;
// a named window of 2 seconds takes the two times for equal.
TEST_F(SourceChange, AnEditOneSecondLaterAtTheSameSizeIsSynced) {
  struct Case {
    const char* what;
    std::vector<std::string> param;
    bool copied;
  };
  const Case cases[] = {
      {"default on these file systems", {}, true},
      {"time_window=0", {"param=time_window=0"}, true},
      {"time_window=2", {"param=time_window=2"}, false},
  };
  for (const Direction& d : directions()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d.name) + ": " + c.what);
      fs::remove_all(d.dst);
      fs::create_directories(d.src);
      write_file(d.src + "/f.txt", "first");
      set_mtime(d.src + "/f.txt", 1500000000);
      ASSERT_EQ(run_zidi(sync_args(d, c.param)).status, 0);
      write_file(d.src + "/f.txt", "again");
      set_mtime(d.src + "/f.txt", 1500000001);
      const Result res = run_zidi(sync_args(d, c.param));
      ASSERT_EQ(res.status, 0) << res.err;
      EXPECT_EQ(read_file(d.dst + "/f.txt"), c.copied ? "again" : "first");
      EXPECT_EQ(mtime_of(d.dst + "/f.txt"), c.copied ? 1500000001 : 1500000000);
    }
  }
}

}  // namespace
