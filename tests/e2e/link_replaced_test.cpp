// A copy puts a file where the destination has a symbolic link: the link
// itself is replaced, its target (here a file outside the tree) is never
// written through: a streamed file towards a daemon, and in every
// direction an empty, a small and a big file, written in place or not
// (an empty file was made through a dangling link, and in place a pull
// wrote into the link's target), and a big file where a FIFO stands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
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

TEST(LinkReplaced, NoFileIsWrittenThroughADestinationLink) {
  TempDir dir;
  Server a(dir.path() + "/a", dir.path() + "/users");
  Server b(dir.path() + "/b", dir.path() + "/users");
  struct Side {
    std::string arg, view;
  };
  const std::vector<std::tuple<const char*, Side, Side>> directions{
      {"local", {dir.path() + "/l_src", dir.path() + "/l_src"}, {dir.path() + "/l_dst", dir.path() + "/l_dst"}},
      {"push", {dir.path() + "/p_src", dir.path() + "/p_src"}, {a.url("/p_dst"), dir.path() + "/a/p_dst"}},
      {"pull", {a.url("/q_src"), dir.path() + "/a/q_src"}, {dir.path() + "/q_dst", dir.path() + "/q_dst"}},
      {"remote to remote", {a.url("/r_src"), dir.path() + "/a/r_src"}, {b.url("/r_dst"), dir.path() + "/b/r_dst"}},
  };
  const std::string outside = dir.path() + "/outside";
  const std::string big = pattern(3u << 20, 5);
  for (const auto& [name, src, dst] : directions) {
    fs::create_directories(src.view);
    write_file(src.view + "/empty", "");
    write_file(src.view + "/small", "small\n");
    write_file(src.view + "/big", big);
    for (const char* flags : {"xattr", "inplace"}) {
      for (const char* mode : {"cp", "sync"}) {
        SCOPED_TRACE(std::string(name) + " " + mode + " flag=" + flags);
        fs::remove_all(dst.view);
        fs::remove_all(outside);
        fs::create_directories(dst.view);
        fs::create_directories(outside);
        for (const char* n : {"small", "big"}) {
          write_file(outside + "/" + n, "outside\n");
          ASSERT_EQ(symlink((outside + "/" + n).c_str(), (dst.view + "/" + n).c_str()), 0);
        }
        ASSERT_EQ(symlink((outside + "/made").c_str(), (dst.view + "/empty").c_str()), 0);
        write_file(src.view + "/over_fifo", big);
        ASSERT_EQ(mkfifo((dst.view + "/over_fifo").c_str(), 0600), 0);
        const Result r = zidi({"mode=" + std::string(mode), "flag=" + std::string(flags), "if=" + src.arg, "of=" + dst.arg});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* n : {"empty", "small", "big"}) EXPECT_FALSE(fs::is_symlink(dst.view + "/" + n)) << n;
        EXPECT_EQ(read_file(dst.view + "/small"), "small\n");
        EXPECT_EQ(read_file(dst.view + "/big"), big);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst.view + "/over_fifo")));
        EXPECT_FALSE(fs::exists(outside + "/made"));
        EXPECT_EQ(read_file(outside + "/small"), "outside\n");
        EXPECT_EQ(read_file(outside + "/big"), "outside\n");
      }
    }
  }
}

}  // namespace
