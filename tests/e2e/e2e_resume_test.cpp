// A big file whose copy was killed half way is resumed by the next run:
// zidi is killed with SIGKILL while it writes the file (slowed by a rate
// limit), in every direction (local, push, pull, remote to remote); the
// partial temporary it leaves is never listed, the file's name never holds
// part of it, and the next run moves only what the partial lacks and
// leaves an exact tree. A partial of a source that changed since, and one
// not written for more than a day, are removed and the file copied whole;
// one of a file the next run does not copy is removed at its end.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_remote.h"
#include "libpal/os/tmp_file.h"

namespace {

namespace fs = std::filesystem;
using e2e::Child;
using e2e::Result;

constexpr size_t kBig = 96u << 20;
constexpr size_t kSmall = 5000;
// The killed run stops once its partial holds this much.
constexpr int64_t kKillAt = 24 << 20;

enum class Dir { local, push, pull, r2r };

struct Case {
  const char* name;
  Dir dir;
};

// The temporary in `dir` (after a kill: the big file's partial one) and
// its size, if there is one.
std::optional<std::pair<fs::path, int64_t>> partial_in(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!os_tmp_name_is(e.path().filename().string())) continue;
    struct stat sb {};
    if (lstat(e.path().c_str(), &sb) == 0) return std::make_pair(e.path(), static_cast<int64_t>(sb.st_size));
  }
  return std::nullopt;
}

// Empties `dir`, which stays (a daemon serves it).
void empty_dir(const fs::path& dir) {
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

// The bytes a run wrote, from its JSON statistics.
long long total_write(const Result& r) {
  const std::string key = "\"total_write\":";
  const size_t at = r.out.find(key);
  return at == std::string::npos ? -1 : std::stoll(r.out.substr(at + key.size()));
}

struct ResumeE2E : ::testing::Test {
  e2e::TempDir tmp;
  fs::path base = fs::path(tmp.path());
  e2e::Server a{(base / "a").string(), (base / "users.ini").string()};
  e2e::Server b{(base / "b").string(), (base / "users.ini").string()};
  fs::path local_src = base / "src";
  fs::path local_dst = base / "dst";

  // Where a direction reads and writes, as arguments and as local views.
  struct Ends {
    std::string from, to;
    fs::path src, dst;
  };
  Ends ends(Dir d) const {
    switch (d) {
      case Dir::local: return {local_src.string(), local_dst.string(), local_src, local_dst};
      case Dir::push: return {local_src.string(), a.url("/"), local_src, base / "a"};
      case Dir::pull: return {a.url("/"), local_dst.string(), base / "a", local_dst};
      case Dir::r2r: return {a.url("/"), b.url("/"), base / "a", base / "b"};
    }
    return {};
  }

  // A source tree of one big and one small file.
  void make_source(const fs::path& src, unsigned seed) {
    fs::create_directories(src);
    std::ofstream(src / "big", std::ios::binary) << e2e::pattern(kBig, seed);
    std::ofstream(src / "small", std::ios::binary) << e2e::pattern(kSmall, seed + 1);
    e2e::set_mtime(src / "big", 1700000000);
    e2e::set_mtime(src / "small", 1700000000);
  }

  // A copy of `e` killed once the partial in its destination holds
  // kKillAt bytes: the partial's size.
  int64_t killed_copy(const Ends& e, const std::string& mode) {
    Child c(e2e::default_zidi().bin(), {"mode=" + mode, "if=" + e.from, "of=" + e.to, "param=max_rate=40M"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto p = partial_in(e.dst);
      if (p && p->second >= kKillAt) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    c.signal(SIGKILL);
    c.finish();
    // A daemon keeps the partial when its client's session ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto p = partial_in(e.dst);
    return p ? p->second : -1;
  }

  Result run(const Ends& e, const std::string& mode) {
    return e2e::zidi({"mode=" + mode, "if=" + e.from, "of=" + e.to, "flag=json"});
  }
};

const Case kCases[] = {{"local", Dir::local}, {"push", Dir::push}, {"pull", Dir::pull}, {"r2r", Dir::r2r}};

TEST_F(ResumeE2E, AKilledCopyIsResumedFromItsPartial) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const Ends e = ends(k.dir);
    for (const fs::path& p : {local_src, local_dst, base / "a", base / "b"}) empty_dir(p);
    make_source(e.src, 3);
    const int64_t partial = killed_copy(e, "cp");
    ASSERT_GE(partial, kKillAt) << "no partial was left";
    ASSERT_LT(partial, static_cast<int64_t>(kBig)) << "the copy was not killed half way";
    EXPECT_FALSE(fs::exists(e.dst / "big")) << "the file's name holds part of its content";
    // Never listed: neither by zidi nor as an entry a sync would compare.
    Result ls = e2e::zidi({"mode=ls", "if=" + e.to});
    EXPECT_EQ(ls.out.find(".zidi-"), std::string::npos) << ls.out;

    Result r = run(e, "sync");
    ASSERT_EQ(r.status, 0) << r.err;
    const long long written = total_write(r);
    const long long missing = static_cast<long long>(kBig) - partial;
    EXPECT_GE(written, missing) << r.err;
    EXPECT_LE(written, missing + static_cast<long long>(kSmall)) << "more than the missing part moved";
    EXPECT_EQ(e2e::rsync_diff(e.src, e.dst, {"-c"}), "");
    EXPECT_FALSE(partial_in(e.dst)) << "the partial was left behind";
  }
}

// A partial of an earlier version of the source, or one not written for
// more than a day, is removed and the file copied whole; one of a file the
// next run does not copy (its source is gone) is removed at that run's end.
TEST_F(ResumeE2E, APartialThatCannotBeResumedIsRemoved) {
  enum class Why { changed, old, gone };
  for (const Dir d : {Dir::push, Dir::pull, Dir::local}) {
    for (const Why why : {Why::changed, Why::old, Why::gone}) {
      SCOPED_TRACE(std::string(d == Dir::push ? "push" : d == Dir::pull ? "pull" : "local") +
                   (why == Why::old ? " old partial" : why == Why::changed ? " changed source" : " source gone"));
      const Ends e = ends(d);
      for (const fs::path& p : {local_src, local_dst, base / "a"}) empty_dir(p);
      make_source(e.src, 5);
      ASSERT_GE(killed_copy(e, "sync"), kKillAt);
      const fs::path left = partial_in(e.dst)->first;
      if (why == Why::old) {
        e2e::set_mtime(left, time(nullptr) - 2 * 86400);
      } else if (why == Why::changed) {
        std::ofstream(e.src / "big", std::ios::binary) << e2e::pattern(kBig, 9);
        e2e::set_mtime(e.src / "big", 1700000100);
      } else {
        fs::remove(e.src / "big");
      }
      Result r = run(e, "sync");
      ASSERT_EQ(r.status, 0) << r.err;
      // The small file may have been copied by the killed run.
      const long long written = total_write(r);
      const long long whole = why == Why::gone ? 0 : static_cast<long long>(kBig);
      EXPECT_GE(written, whole) << r.err;
      EXPECT_LE(written, whole + static_cast<long long>(kSmall)) << r.err;
      EXPECT_FALSE(fs::exists(left)) << "the unusable partial was kept";
      EXPECT_FALSE(partial_in(e.dst));
      EXPECT_EQ(e2e::rsync_diff(e.src, e.dst, {"-c"}), "");
    }
  }
}

}  // namespace
