// End to end: every copy and sync mode between two local trees, compared by
// an independent walk of both trees (e2e_tree.h); deletion of extra entries, a second sync that writes nothing, a
// dry run that changes nothing, and a sync stopped half way that the next
// sync repairs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "e2e_tree.h"
#include "e2e_util.h"
#include "libpal/os/tmp_file.h"

namespace {

namespace fs = std::filesystem;
using e2e::Child;
using e2e::Result;

using e2e::expect_same_tree;
using e2e::read_file;
using e2e::snapshot;

void write_file(const fs::path& p, const std::string& data, unsigned mode, long long mtime) {
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, fs::perms(mode));
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

void set_time(const fs::path& p, long long mtime) {
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

std::string random_bytes(size_t n, std::mt19937_64* gen) {
  std::string s(n + 8, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = (*gen)();
    memcpy(s.data() + i, &v, 8);
  }
  s.resize(n);
  return s;
}

// The generated source tree: files of several sizes (empty, small, larger
// than half the block size), nested directories with their own modes and
// times, links (to a file, dangling, to a directory), a FIFO, attributes of
// a file and of a directory, a hard-link pair in one directory and one
// across directories, owners.
void make_tree(const fs::path& root) {
  std::mt19937_64 gen(42);
  const long long t0 = 1600000000;
  fs::create_directories(root / "a" / "b" / "c");
  fs::create_directories(root / "empty_dir");
  fs::create_directories(root / "x");
  const size_t sizes[] = {0, 1, 100, 4096, 65537, 1100000, 3 * 1024 * 1024 + 17};
  int n = 0;
  for (const char* dir : {"", "a", "a/b", "a/b/c", "x"}) {
    for (size_t size : sizes) {
      const fs::path p = root / dir / ("f" + std::to_string(n++) + ".bin");
      write_file(p, random_bytes(size, &gen), n % 3 == 0 ? 0600 : 0644, t0 + n * 7);
    }
  }
  write_file(root / "a" / "exec.sh", "#!/bin/sh\n", 0755, t0);
  write_file(root / "a" / "owned", "owned by nobody", 0640, t0);
  chown((root / "a" / "owned").c_str(), 65534, 65534);
  fs::create_symlink("f0.bin", root / "link_file");
  fs::create_symlink("does/not/exist", root / "link_dangling");
  fs::create_symlink("a/b", root / "link_dir");
  mkfifo((root / "a" / "fifo").c_str(), 0640);
  chmod((root / "a" / "fifo").c_str(), 0640);
  write_file(root / "attrs", "has attributes", 0644, t0);
  setxattr((root / "attrs").c_str(), "user.one", "1", 1, 0);
  setxattr((root / "attrs").c_str(), "user.two", "second value", 12, 0);
  setxattr((root / "a" / "b").c_str(), "user.dir", "of a directory", 14, 0);
  write_file(root / "hl_first", "shared content", 0644, t0);
  fs::create_hard_link(root / "hl_first", root / "hl_second");
  fs::create_hard_link(root / "hl_first", root / "x" / "hl_third");
  for (const auto& l : {"link_file", "link_dangling", "link_dir"}) set_time(root / l, t0 + 1);
  set_time(root / "a" / "fifo", t0 + 2);
  fs::permissions(root / "x", fs::perms(0750));
  for (const char* d : {"a/b/c", "a/b", "a", "empty_dir", "x"}) set_time(root / d, t0 + 100);
  set_time(root, t0 + 200);  // the root's time must arrive too
}

struct CopyE2E : ::testing::Test {
  e2e::TempDir tmp;
  fs::path src;
  fs::path dst;
  void SetUp() override {
    src = fs::path(tmp.path()) / "src";
    dst = fs::path(tmp.path()) / "dst";
    make_tree(src);
  }
  Result run(const std::vector<std::string>& args) {
    std::vector<std::string> all{"if=" + src.string(), "of=" + dst.string()};
    all.insert(all.end(), args.begin(), args.end());
    Child c(e2e::default_zidi().bin(), all);
    return c.finish();
  }
};

long long total_write(const Result& r) {
  const size_t pos = r.err.find("total_write=");
  if (pos == std::string::npos) return -1;
  return std::stoll(r.err.substr(pos + 12));
}

TEST_F(CopyE2E, CopyGivesAnExactTreeAndASecondSyncWritesNothing) {
  Result r = run({"mode=cp", "flag=xattr,hardlinks"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_same_tree(src, dst);
  r = run({"mode=sync", "flag=xattr,hardlinks,counters"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(total_write(r), 0) << r.err;
  expect_same_tree(src, dst);
}

TEST_F(CopyE2E, EveryModeCopiesIntoAnEmptyDestination) {
  for (const char* mode : {"cp", "copy_overwrite", "copy_diff_size_date", "copy_newer", "copy_no_overwrite",
                           "sync", "sync_diff_size_date", "sync_diff_size_date_bin", "sync_diff_size_date_hash",
                           "sync_diff_size_date_rsync", "sync_diff_size_date_auto_hash_rsync"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(dst);
    Result r = run({std::string("mode=") + mode, "flag=xattr,hardlinks"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string m = mode;
    expect_same_tree(src, dst);
  }
}

// A second run over a copy whose hard links are already in place: the
// placeholder a copy makes for a link must not write through the name,
// which shares the group's inode by then.
TEST_F(CopyE2E, ASecondRunKeepsTheContentOfHardLinkedFiles) {
  for (const char* mode : {"cp", "copy_overwrite", "copy_diff_size_date", "sync"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(dst);
    for (int round = 0; round < 2; ++round) {
      Result r = run({std::string("mode=") + mode, "flag=xattr,hardlinks"});
      ASSERT_EQ(r.status, 0) << r.err;
      expect_same_tree(src, dst);
    }
  }
}

// After edits of every kind, each sync mode makes the destination identical
// again and removes what the source lacks; the copy modes bring the edits
// and keep every extra entry.
TEST_F(CopyE2E, ComparingModesRepairEditsAndRemoveExtras) {
  for (const char* mode : {"sync", "copy_diff_size_date", "sync_diff_size_date_hash", "copy_overwrite"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(src);
    fs::remove_all(dst);
    make_tree(src);
    ASSERT_EQ(run({"mode=cp", "flag=xattr,hardlinks"}).status, 0);
    // Same size, new content, new time; appended; added; renamed; deleted.
    std::string big = read_file(src / "a" / "f12.bin");
    big[big.size() / 2] ^= 0x5a;
    write_file(src / "a" / "f12.bin", big, 0644, 1700000000);
    std::ofstream(src / "a" / "b" / "f15.bin", std::ios::app) << "more";
    write_file(src / "new_file", "new", 0644, 1650000000);
    fs::create_directories(src / "new_dir" / "deeper");
    write_file(src / "new_dir" / "deeper" / "n", "n", 0644, 1650000000);
    fs::rename(src / "x" / "f28.bin", src / "x" / "renamed.bin");
    fs::remove(src / "a" / "b" / "c" / "f21.bin");
    fs::remove_all(src / "empty_dir");
    fs::create_directories(dst / "extra_dir" / "sub");
    std::ofstream(dst / "extra_dir" / "sub" / "e") << "e";
    std::ofstream(dst / "extra_file") << "e";

    Result r = run({std::string("mode=") + mode, "flag=xattr,hardlinks"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (std::string(mode).starts_with("copy")) {
      for (const char* kept : {"extra_file", "extra_dir/sub/e", "x/f28.bin", "a/b/c/f21.bin", "empty_dir"}) {
        EXPECT_TRUE(fs::exists(dst / kept)) << kept;
      }
      EXPECT_EQ(read_file(dst / "a" / "f12.bin"), big);
      EXPECT_EQ(read_file(dst / "a" / "b" / "f15.bin"), read_file(src / "a" / "b" / "f15.bin"));
      EXPECT_EQ(read_file(dst / "x" / "renamed.bin"), read_file(src / "x" / "renamed.bin"));
      EXPECT_EQ(read_file(dst / "new_dir" / "deeper" / "n"), "n");
      continue;
    }
    expect_same_tree(src, dst);
  }
}

// Whole-tree listing streams (of the source, the destination or both) give
// the same copy and the same repair as directory-by-directory listings.
TEST_F(CopyE2E, RecursiveListingsCopyAndSyncLikeSingleDirectoryOnes) {
  for (const char* word : {"a_rdir", "i_rdir", "o_rdir"}) {
    SCOPED_TRACE(word);
    fs::remove_all(src);
    fs::remove_all(dst);
    make_tree(src);
    Result r = run({"mode=cp", std::string("flag=xattr,hardlinks,") + word});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(src, dst);
    std::ofstream(src / "a" / "b" / "f15.bin", std::ios::app) << "more";
    fs::remove_all(src / "a" / "b" / "c");
    write_file(src / "x" / "added", "added", 0644, 1650000000);
    fs::create_directories(dst / "extra_dir");
    r = run({"mode=sync", std::string("flag=xattr,hardlinks,") + word});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(src, dst);
  }
}

// Entries that changed their kind are replaced, a link that leads
// elsewhere is remade even at its old length and time, and a link in the
// destination where the source has a file is never written through.
TEST_F(CopyE2E, SyncReplacesEntriesOfAnotherKind) {
  ASSERT_EQ(run({"mode=cp", "flag=xattr,hardlinks"}).status, 0);
  const fs::path outside = fs::path(tmp.path()) / "outside";
  write_file(outside, std::string(2000, 'o'), 0644, 1600000000);
  fs::remove(dst / "a" / "f8.bin");
  fs::create_symlink(outside, dst / "a" / "f8.bin");  // 2000 bytes behind a link
  fs::remove(src / "f1.bin");
  fs::create_symlink("f2.bin", src / "f1.bin");        // file -> link
  fs::remove(src / "link_file");
  write_file(src / "link_file", "now a file", 0644, 1600000000);  // link -> file
  fs::remove_all(src / "a" / "b" / "c");
  write_file(src / "a" / "b" / "c", "dir -> file", 0644, 1600000000);
  fs::remove(src / "x" / "f29.bin");
  fs::create_directories(src / "x" / "f29.bin");       // file -> directory
  // A link retargeted to a path of the same length, keeping its time.
  struct stat was {};
  ASSERT_EQ(lstat((dst / "link_dir").c_str(), &was), 0);
  fs::remove(src / "link_dir");
  fs::create_symlink("x/y", src / "link_dir");
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (src / "link_dir").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  Result r = run({"mode=sync", "flag=xattr,hardlinks"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_same_tree(src, dst);
  EXPECT_EQ(read_file(outside), std::string(2000, 'o')) << "written through a link";
}

TEST_F(CopyE2E, DryRunPrintsTheOperationsAndChangesNothing) {
  ASSERT_EQ(run({"mode=cp", "flag=xattr,hardlinks"}).status, 0);
  write_file(src / "new_file", "new", 0644, 1650000000);
  fs::remove(src / "a" / "f7.bin");
  std::ofstream(dst / "extra") << "e";
  fs::create_directories(dst / "extra_dir");
  const auto before = snapshot(dst);

  Result dry = run({"mode=sync", "flag=dry_run,xattr,hardlinks"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(snapshot(dst), before) << "a dry run changed the destination";
  const std::string d = dst.string();
  EXPECT_NE(dry.out.find("+ " + d + "/new_file\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("- " + d + "/extra\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("- " + d + "/extra_dir/\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("- " + d + "/a/f7.bin\n"), std::string::npos) << dry.out;

  // The real run prints the same operations.
  Result real = run({"mode=sync", "flag=file_ops,xattr,hardlinks"});
  ASSERT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(real.out, dry.out);
  expect_same_tree(src, dst);
}

// A dry run into a destination that does not exist yet lists every entry
// as new and creates nothing, not even the destination root.
TEST_F(CopyE2E, DryRunIntoAMissingDestinationCreatesNothing) {
  for (const char* mode : {"mode=cp", "mode=sync"}) {
    SCOPED_TRACE(mode);
    Result dry = run({mode, "flag=dry_run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_NE(dry.out.find("+ " + (dst / "a" / "f7.bin").string() + "\n"), std::string::npos) << dry.out;
  }
}

TEST_F(CopyE2E, SingleFileSource) {
  fs::create_directories(dst);
  Child c(e2e::default_zidi().bin(), {"mode=cp", "if=" + (src / "a" / "f13.bin").string(), "of=" + dst.string()});
  ASSERT_EQ(c.finish().status, 0);
  EXPECT_EQ(read_file(dst / "f13.bin"), read_file(src / "a" / "f13.bin"));
  // Sync of the unchanged file transfers nothing.
  Child s(e2e::default_zidi().bin(), {"mode=sync", "flag=counters", "if=" + (src / "a" / "f13.bin").string(),
                                      "of=" + (dst / "f13.bin").string()});
  Result r = s.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(total_write(r), 0) << r.err;
}

// A temporary of the destination directory, or "".
std::string temporary_in(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (os_tmp_name_is(e.path().filename().string())) return e.path().filename().string();
  }
  return "";
}

// A sync stopped while it writes a big file: by default the file is left
// as it was (the new content was going into its partial temporary, which
// stays for the next sync to resume from); with flag inplace it is left half written with a time that
// makes the next size/date sync repair it, also when the sizes already
// match. Either way the next sync repairs it.
TEST_F(CopyE2E, InterruptedSyncIsRepairedByTheNextSync) {
  for (const bool inplace : {false, true}) {
    SCOPED_TRACE(inplace ? "inplace" : "temporary");
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::create_directories(src);
    std::mt19937_64 gen(7);
    // Two big blocks of the block repair (64 MiB and 8 MiB): the stop is
    // seen between them.
    const std::string data = random_bytes(72 << 20, &gen);
    write_file(src / "big", data, 0644, 1600000000);
    fs::create_directories(dst);
    // Same size, other content, old time: the block repair rewrites it all.
    std::string other = data;
    for (size_t i = 0; i < other.size(); i += 4096) other[i] ^= 1;
    write_file(dst / "big", other, 0644, 1500000000);

    std::vector<std::string> args{"mode=sync", "if=" + src.string(), "of=" + dst.string()};
    if (inplace) args.push_back("flag=inplace");
    Child c(e2e::default_zidi().bin(), args);
    // Stop it once the destination is being written.
    struct stat sb {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!inplace && !temporary_in(dst).empty()) break;
      if (inplace && stat((dst / "big").c_str(), &sb) == 0 && sb.st_mtime != 1500000000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    c.signal(SIGINT);
    Result r = c.finish();
    ASSERT_EQ(r.status, 7) << "the sync was not stopped half way";
    ASSERT_EQ(stat((dst / "big").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, static_cast<off_t>(data.size()));
    if (inplace) {
      EXPECT_FALSE(read_file(dst / "big") == data) << "the sync was not stopped half way";
      EXPECT_GE(std::llabs(static_cast<long long>(sb.st_mtime) - 1600000000LL), 3)
          << "a half-repaired file carries the source's time";
    } else {
      EXPECT_TRUE(read_file(dst / "big") == other) << "the old file was changed";
      EXPECT_EQ(sb.st_mtime, 1500000000);
      EXPECT_TRUE(os_tmp_partial_name_is(temporary_in(dst))) << "the partial temporary was not kept";
    }
    r = run({"mode=sync"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(temporary_in(dst), "") << "a temporary was left behind";
    EXPECT_TRUE(read_file(dst / "big") == data) << "the second sync did not repair the file";
    ASSERT_EQ(stat((dst / "big").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtime, 1600000000);
  }
}

}  // namespace
