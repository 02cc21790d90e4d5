// A sync killed with SIGKILL at random moments while it rewrites large
// files, with the sources edited between the runs: after every kill each
// destination file holds one complete version of its source (never a mix
// of two), and a final clean sync leaves every file byte-identical to its
// source with no temporary left behind. A first copy killed likewise leaves
// each file either absent or complete, with its source's time.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_tree.h"
#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;
using e2e::Child;
using e2e::Result;

constexpr int kFiles = 5;
constexpr size_t kFileSize = 30u << 20;
constexpr int kKills = 8;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string data(fs::file_size(p), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

// A fast generator (splitmix64): the test fills and edits 150 MB.
struct Rng {
  uint64_t state;
  uint64_t operator()() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

size_t digest(const std::string& data) { return std::hash<std::string>{}(data); }

void fill_random(std::string* data, size_t off, size_t len, Rng& rng) {
  for (size_t i = off; i + 8 <= off + len; i += 8) {
    const uint64_t v = rng();
    std::memcpy(data->data() + i, &v, 8);
  }
}

void set_mtime(const fs::path& p, time_t t) {
  const struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

struct KillE2E : ::testing::Test {
  e2e::TempDir tmp;
  fs::path src = fs::path(tmp.path()) / "src";
  fs::path dst = fs::path(tmp.path()) / "dst";
  Rng rng{20261215};
  std::vector<std::string> data = std::vector<std::string>(kFiles);
  std::map<int, std::set<size_t>> versions;  // every digest a file has had
  time_t next_time = time(nullptr) - 100000;

  fs::path src_file(int i) const { return src / ("f" + std::to_string(i)); }
  fs::path dst_file(int i) const { return dst / ("f" + std::to_string(i)); }

  // Writes file `i` of the source from `data` with a time of its own, far
  // from every other version's, so that only a finished transfer can give
  // the destination the same size and time.
  void store(int i) {
    std::ofstream(src_file(i), std::ios::binary | std::ios::trunc) << data[static_cast<size_t>(i)];
    set_mtime(src_file(i), next_time);
    next_time += 60;
    versions[i].insert(digest(data[static_cast<size_t>(i)]));
  }

  // Edits some files: a few changed ranges at the same size (what a
  // size/date comparison cannot see by size), a longer or a shorter file.
  void edit() {
    for (int i = 0; i < kFiles; ++i) {
      if (rng() % 3 == 0) continue;
      std::string& d = data[static_cast<size_t>(i)];
      switch (rng() % 4) {
        case 0:
          d.resize(d.size() + 1000003);
          fill_random(&d, d.size() - 1000003, 1000000, rng);
          break;
        case 1:
          d.resize(d.size() - std::min<size_t>(d.size() / 4, 777777));
          break;
        default:
          for (int k = 0; k < 24; ++k) fill_random(&d, rng() % (d.size() - 300000), 262144, rng);
      }
      store(i);
    }
  }

  Result sync() {
    Child c(e2e::default_zidi().bin(), {"mode=sync", "if=" + src.string(), "of=" + dst.string()});
    return c.finish(60000);
  }
};

TEST_F(KillE2E, KilledSyncsNeverLeaveAMixedFile) {
  fs::create_directories(src);
  for (int i = 0; i < kFiles; ++i) {
    data[static_cast<size_t>(i)].resize(kFileSize);
    fill_random(&data[static_cast<size_t>(i)], 0, kFileSize, rng);
    store(i);
  }
  Result first = sync();
  ASSERT_EQ(first.status, 0) << first.err;

  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    edit();
    Child c(e2e::default_zidi().bin(), {"mode=sync", "if=" + src.string(), "of=" + dst.string()});
    // A run over these files takes a few hundred milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 350));
    c.signal(SIGKILL);
    c.finish(60000);
    for (int i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(dst_file(i).string());
      ASSERT_TRUE(fs::is_regular_file(dst_file(i)));
      EXPECT_TRUE(versions[i].count(digest(read_all(dst_file(i)))) == 1)
          << "the destination holds no complete version of its source";
    }
  }

  Result last = sync();
  ASSERT_EQ(last.status, 0) << last.err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dst)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want;
  for (int i = 0; i < kFiles; ++i) want.push_back("f" + std::to_string(i));
  EXPECT_EQ(names, want) << "a temporary was left behind";
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(dst_file(i).string());
    EXPECT_TRUE(read_all(dst_file(i)) == data[static_cast<size_t>(i)]) << "content differs from the source";
  }
}

// A copy into an empty destination writes each file under its name only
// when it is complete: whatever a kill leaves is a finished file with the
// source's time, never one that a later size/date comparison would keep.
TEST_F(KillE2E, KilledFirstCopiesLeaveOnlyCompleteFiles) {
  fs::create_directories(src / "small");
  for (int i = 0; i < kFiles; ++i) {
    data[static_cast<size_t>(i)].resize(kFileSize);
    fill_random(&data[static_cast<size_t>(i)], 0, kFileSize, rng);
    store(i);
  }
  for (int i = 0; i < 300; ++i) {
    std::string d(1000 + rng() % 20000, '\0');
    fill_random(&d, 0, d.size() & ~size_t{7}, rng);
    std::ofstream(src / "small" / ("s" + std::to_string(i)), std::ios::binary) << d;
  }
  const auto check = [&](const fs::path& from, const fs::path& to) {
    SCOPED_TRACE(to.string());
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(lstat(from.c_str(), &a), 0);
    ASSERT_EQ(lstat(to.c_str(), &b), 0);
    EXPECT_EQ(b.st_size, a.st_size);
    EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
    EXPECT_TRUE(read_all(to) == read_all(from)) << "an unfinished file under its name";
  };
  for (int round = 0; round < kKills / 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(dst);
    Child c(e2e::default_zidi().bin(), {"mode=cp", "if=" + src.string(), "of=" + dst.string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 250));
    c.signal(SIGKILL);
    c.finish(60000);
    if (!fs::exists(dst)) continue;
    for (const auto& e : fs::recursive_directory_iterator(dst)) {
      if (!e.is_regular_file()) continue;
      // A big file's partial, kept for the next run to resume, is hidden
      // under a name of its own.
      const std::string leaf = e.path().filename().string();
      if (leaf.rfind(".zidi-", 0) == 0 && leaf.size() > 5 && leaf.substr(leaf.size() - 5) == ".part") continue;
      check(src / fs::relative(e.path(), dst), e.path());
    }
  }
  Result last = sync();
  ASSERT_EQ(last.status, 0) << last.err;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (e.is_regular_file()) check(e.path(), dst / fs::relative(e.path(), src));
  }
  size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(dst)) count += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(count, static_cast<size_t>(kFiles) + 300) << "a temporary was left behind";
}

}  // namespace
