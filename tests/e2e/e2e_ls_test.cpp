// `zidi mode=ls` and `zidi mode=statfs` end to end: the listing must equal,
// byte for byte, the breadth-first listing computed by the test itself, on
// standard output or in the `olist` file, read directory by directory or as
// one recursive stream; Ctrl-C ends a long listing at once with status 7.
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <regex>
#include <thread>

#include "e2e_tree.h"
#include "e2e_util.h"

namespace {

using namespace e2e;


// The two ways of reading: directory by directory, and the recursive stream.
const std::vector<std::vector<std::string>> kReadings = {{}, {"flag=a_rdir"}};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ZidiLs, SmallTreeMatchesTheIndependentListing) {
  TempDir t;
  make_small_tree(t.path());
  const std::string want = expected_listing(t.path());
  ASSERT_NE(want.find(t.path() + "/a/loop -> .. [link]\n"), std::string::npos);
  for (const auto& reading : kReadings) {
    const auto args = with({"mode=ls", "if=" + t.path()}, reading);
    SCOPED_TRACE(join(args));
    Result r = run_zidi(args);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// What the filters do, as the README says it: unanchored file patterns and
// directory excludes at any depth, "*" across "/", a directory include
// from the top only.
TEST(ZidiLs, FiltersMatchAsDocumented) {
  TempDir t;
  const std::string r = t.path();
  for (const char* d : {"/src/x/src", "/lib/src", "/a/b", "/a/cache", "/cache"}) fs::create_directories(r + d);
  for (const char* f : {"/top.tmp", "/a/b/x.tmp", "/a/x.log", "/a/b/y.log", "/a/cache/z", "/cache/z", "/src/s",
                        "/src/x/src/s2", "/lib/src/s3", "/r.txt"}) {
    write_file(r + f, "x");
  }
  struct Case {
    const char* filter;
    std::string expect;  // the entries listed, paths from the root
  };
  const std::vector<Case> cases{
      {"-*.tmp", "/a/\n/cache/\n/lib/\n/src/\n/r.txt\n/a/b/\n/a/cache/\n/a/x.log\n/lib/src/\n/src/x/\n/src/s\n"
                 "/a/b/y.log\n/a/cache/z\n/cache/z\n/lib/src/s3\n/src/x/src/\n/src/x/src/s2\n"},
      {"-cache/", "/a/\n/lib/\n/src/\n/r.txt\n/top.tmp\n/a/b/\n/a/x.log\n/lib/src/\n/src/x/\n/src/s\n/a/b/x.tmp\n"
                  "/a/b/y.log\n/lib/src/s3\n/src/x/src/\n/src/x/src/s2\n"},
      {"a/*.log", "/a/\n/cache/\n/lib/\n/src/\n/a/b/\n/a/cache/\n/a/x.log\n/lib/src/\n/src/x/\n/a/b/y.log\n"
                  "/src/x/src/\n"},
      {"src/", "/src/\n/src/x/\n/src/s\n/src/x/src/\n/src/x/src/s2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    Result res = run_zidi({"mode=ls", "if=" + r, std::string("filter=") + c.filter});
    ASSERT_EQ(res.status, 0) << res.err;
    // The entries listed, paths from the root (the order is another test's).
    auto lines = [](const std::string& text, size_t skip) {
      std::vector<std::string> out;
      for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        out.push_back(text.substr(at + skip, nl - at - skip));
        at = nl + 1;
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(lines(res.out, r.size()), lines(c.expect, 0));
  }
}

TEST(ZidiLs, ListOutputFileAndNone) {
  TempDir t;
  TempDir o;
  make_small_tree(t.path());
  const std::string want = expected_listing(t.path());
  for (const auto& reading : kReadings) {
    SCOPED_TRACE(join(reading));
    const std::string file = o.path() + "/list.txt";
    e2e::write_file(file, "old text that must go\n");
    Result r = run_zidi(with({"mode=ls", "if=" + t.path(), "olist=" + file}, reading));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_all(file), want);

    Result none = run_zidi(with({"mode=ls", "if=" + t.path(), "olist=none"}, reading));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "");

    Result out = run_zidi(with({"mode=ls", "if=" + t.path(), "olist=stdout"}, reading));
    EXPECT_EQ(out.out, want);
  }
}

TEST(ZidiLs, ExtendedAttributesWithTheXattrFlag) {
  TempDir t;
  make_small_tree(t.path());
  for (const std::string& p : {t.path() + "/z", t.path() + "/b"}) {
    if (setxattr(p.c_str(), "user.tag", "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  }
  for (const char* flag : {"flag=xattr", "flag=xattr,a_rdir"}) {
    SCOPED_TRACE(flag);
    Result r = run_zidi({"mode=ls", "if=" + t.path(), flag});
    EXPECT_EQ(r.out, expected_listing(t.path(), true));
    EXPECT_NE(r.out.find(t.path() + "/z\n" + t.path() + "/z:tag\n"), std::string::npos);
    EXPECT_EQ(r.status, 0);
  }
}

// The acceptance run on a real tree of the system.
TEST(ZidiLs, UsrShareDocMatchesTheIndependentListing) {
  const std::string root = "/usr/share/doc";
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << root << " missing";
  const std::string want = expected_listing(root);
  for (const auto& reading : kReadings) {
    const auto args = with({"mode=ls", "if=" + root}, reading);
    SCOPED_TRACE(join(args));
    Result r = run_zidi(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == want) << "listing differs; sizes " << r.out.size() << " vs "
                               << want.size();
  }
}

TEST(ZidiStatfs, PrintsTheReportOfTheRootFileSystem) {
  Result r = run_zidi({"mode=statfs", "if=/"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::regex report(
      "fs=\\[[^\\]\\n]*\\]\\n"
      "vol_name=\\[[^\\]\\n]*\\]\\n"
      "name_len=[0-9]+\\n"
      "flags=0x[0-9a-f]+ \\([a-z_,]*\\)\\n"
      "avail_bytes=[0-9]+\\([0-9.]+[KMGTPEZY]?\\)\\n"
      "free_bytes=[0-9]+ \\([0-9.]+[KMGTPEZY]?\\)\\n"
      "total_bytes=([0-9]+) \\([0-9.]+[KMGTPEZY]?\\)\\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, report)) << r.out;
  struct statvfs sv;
  ASSERT_EQ(statvfs("/", &sv), 0);
  EXPECT_EQ(std::stoull(m[1].str()), static_cast<unsigned long long>(sv.f_blocks) * sv.f_frsize);
}

TEST(ZidiLs, MissingSourceExits3) {
  TempDir t;
  for (const std::string& src : {t.path() + "/gone", t.path() + "/gone/deeper"}) {
    SCOPED_TRACE(src);
    Result r = run_zidi({"mode=ls", "if=" + src});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    // Standard error is a pipe here: the line carries no colour escapes.
    EXPECT_TRUE(r.err == "error: " + src + ": File not found.\n" || r.err == "error: " + src + ": Path not found.\n")
        << r.err;
  }
}

// Ctrl-C while a long listing is written: the test stops reading, so the
// listing cannot end by itself; after SIGINT the run must wind down within
// one item and exit with status 7, having written a clean prefix of the
// listing.
TEST(ZidiLs, InterruptEndsALongListingWithStatus7) {
  TempDir t;
  make_wide_tree(t.path(), 500, 100);  // 50 000 files in 510 directories
  const std::string want = expected_listing(t.path());
  for (const auto& reading : kReadings) {
    const auto args = with({"mode=ls", "if=" + t.path()}, reading);
    SCOPED_TRACE(join(args));
    Child child(default_zidi().bin(), args);
    ASSERT_TRUE(child.read_until(4096, kTimeoutMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pipe fills up
    const auto t0 = std::chrono::steady_clock::now();
    child.signal(SIGINT);
    Result& r = child.finish(5000);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 7);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_LT(r.out.size(), want.size());
    EXPECT_EQ(want.compare(0, r.out.size(), r.out), 0) << "not a prefix of the listing";
  }
}

}  // namespace
