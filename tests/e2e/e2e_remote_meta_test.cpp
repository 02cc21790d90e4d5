// What a remote side keeps besides content, in every direction against real
// daemons: the holes of a sparse file (a copy, and a repair of it, allocate
// no more than the data), the mode, owner and times of directories a run
// creates (in that run, not the next), and a daemon that does not run as
// root serving a root client: every sync succeeds, content, modes and
// times exact (read-only directories included), and a further sync changes
// nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e_remote.h"
#include "e2e/vozo_unprivileged.h"

namespace {

using namespace e2e;

constexpr int64_t kMiB = int64_t{1} << 20;
// Apparent size of the sparse file: large beside its data, small enough
// to keep the runs short.
constexpr int64_t kSparseSize = 256 * kMiB;
// Room the data ranges of the sparse file may take on any side (a few
// pieces of 64 KiB each, rounded up by the file system).
constexpr int64_t kAllocatedMax = 4 * kMiB;

std::vector<std::string> modes_that_create() { return {"cp", "sync", "copy_diff_size_date", "copy_newer"}; }

std::vector<Direction> remote_directions() { return {Direction::push, Direction::pull, Direction::remote_to_remote}; }

// Writes `data` at `off` of `path` without touching the rest.
void write_at(const fs::path& path, int64_t off, const std::string& data) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(off);
  f << data;
}

int64_t allocated(const fs::path& path) {
  struct stat sb {};
  if (lstat(path.c_str(), &sb) != 0) return -1;
  return static_cast<int64_t>(sb.st_blocks) * 512;
}

// A file of `size` bytes holding a few data ranges, the rest holes, the
// tail a hole too.
void make_sparse(const fs::path& path, int64_t size) {
  write_file(path, "");
  ASSERT_EQ(truncate(path.c_str(), size), 0);
  write_at(path, 0, pattern(4096, 1));
  write_at(path, size / 3 + 123, pattern(100000, 2));
  write_at(path, size / 3 * 2, "end");
  set_mtime(path, 1600000000);
}

class RemoteMeta : public ::testing::Test {
 protected:
  TempDir top;
  fs::path local = fs::path(top.path()) / "local";
  Server a{top.file("srv_a"), top.file("users.ini")};
  Server b{top.file("srv_b"), top.file("users.ini")};

  // Source and destination of `dir` (local: both here).
  std::pair<Side, Side> sides(Direction dir, bool local_only = false) const {
    const Side local_src{(local / "src").string(), local / "src"};
    const Side local_dst{(local / "dst").string(), local / "dst"};
    const Side a_doc{a.url("/doc"), fs::path(top.file("srv_a")) / "doc"};
    const Side b_doc{b.url("/doc"), fs::path(top.file("srv_b")) / "doc"};
    if (local_only) return {local_src, local_dst};
    switch (dir) {
      case Direction::push:
        return {local_src, a_doc};
      case Direction::pull:
        return {a_doc, local_dst};
      default:
        return {a_doc, b_doc};
    }
  }
};

// A 256 MiB file holding about 100 KiB: a copy in every direction and mode,
// then a sync after the source gained data in a hole and a longer tail
// hole (the block repair), keep it byte for byte and allocate no more than
// its data.
TEST_F(RemoteMeta, SparseFileKeepsItsHolesInEveryDirection) {
  struct Case {
    Direction dir;
    bool local_only;
  };
  const std::vector<Case> cases{{Direction::push, false},
                                {Direction::remote_to_remote, false},
                                {Direction::pull, false},
                                {Direction::push, true}};
  for (const Case& c : cases) {
    const auto [src, dst] = sides(c.dir, c.local_only);
    for (const std::string mode : {"cp", "sync"}) {
      SCOPED_TRACE(std::string(c.local_only ? "local" : name_of(c.dir)) + ", mode=" + mode);
      fs::remove_all(src.view);
      fs::remove_all(dst.view);
      fs::create_directories(src.view);
      make_sparse(src.view / "sparse.img", kSparseSize);
      const std::vector<std::string> args{"mode=" + std::string(mode), "if=" + src.arg, "of=" + dst.arg};
      Result first = zidi(args);
      ASSERT_EQ(first.status, 0) << first.err;
      EXPECT_EQ(rsync_diff(src.view, dst.view, {"-c"}), "");
      EXPECT_LE(allocated(dst.view / "sparse.img"), kAllocatedMax);
      if (std::string(mode) != "sync") continue;

      write_at(src.view / "sparse.img", kSparseSize / 10 * 8, pattern(5000, 3));
      ASSERT_EQ(truncate((src.view / "sparse.img").c_str(), kSparseSize / 10 * 12), 0);
      set_mtime(src.view / "sparse.img", 1700000000);
      Result repair = zidi(args);
      ASSERT_EQ(repair.status, 0) << repair.err;
      EXPECT_EQ(rsync_diff(src.view, dst.view, {"-c"}), "");
      EXPECT_LE(allocated(dst.view / "sparse.img"), kAllocatedMax);
    }
  }
}

// Private and group-only directories of other owners, with fixed times, in
// a destination that already exists, so that the run pairs its root and
// creates the subdirectories there.
void make_dir_tree(const fs::path& root) {
  fs::create_directories(root / "priv" / "sub");
  fs::create_directories(root / "pub");
  write_file(root / "priv" / "sub" / "f", "secret\n");
  write_file(root / "pub" / "g", "open\n");
  chmod((root / "priv").c_str(), 0700);
  chmod((root / "priv" / "sub").c_str(), 0750);
  lchown((root / "priv").c_str(), 1234, 1234);
  lchown((root / "priv" / "sub").c_str(), 1234, 1235);
  lchown((root / "priv" / "sub" / "f").c_str(), 1234, 1235);
  set_mtime(root / "priv" / "sub" / "f", 1600000000);
  set_mtime(root / "pub" / "g", 1600000100);
  for (const char* d : {"priv/sub", "priv", "pub", "."}) set_mtime(root / d, 1600000200);
}

TEST_F(RemoteMeta, CreatedDirectoriesGetTheSourceModeOwnerAndTimesInTheFirstRun) {
  for (bool local_only : {false, true}) {
    for (Direction dir : remote_directions()) {
      if (local_only && dir != Direction::push) continue;
      const auto [src, dst] = sides(dir, local_only);
      for (const std::string& mode : modes_that_create()) {
        SCOPED_TRACE(std::string(local_only ? "local" : name_of(dir)) + ", mode=" + mode);
        fs::remove_all(src.view);
        fs::remove_all(dst.view);
        make_dir_tree(src.view);
        fs::create_directories(dst.view);
        Result r = zidi({"mode=" + mode, "if=" + src.arg, "of=" + dst.arg});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(rsync_diff(src.view, dst.view), "");
      }
    }
  }
}

// Every entry below `root` (the root included) belongs to 65534.
std::vector<std::string> not_owned_by_nobody(const fs::path& root) {
  std::vector<std::string> bad;
  auto check = [&](const fs::path& p) {
    struct stat sb {};
    if (lstat(p.c_str(), &sb) != 0 || sb.st_uid != 65534 || sb.st_gid != 65534) bad.push_back(p.string());
  };
  check(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) check(e.path());
  return bad;
}

// Small and big files of several owners, a read-only directory with
// content, a private one, a link.
void make_owned_tree(const fs::path& root) {
  fs::create_directories(root / "ro" / "inner");
  fs::create_directories(root / "priv");
  write_file(root / "small", "small\n");
  write_file(root / "big.bin", pattern(3 * kBigSize, 7));
  write_file(root / "ro" / "inner" / "f", "in a read-only directory\n");
  write_file(root / "ro" / "g", pattern(40000, 8));
  write_file(root / "priv" / "p", "private\n");
  fs::create_symlink("small", root / "link");
  lchown((root / "small").c_str(), 1234, 1234);
  lchown((root / "priv").c_str(), 1234, 1234);
  lchown((root / "link").c_str(), 1234, 1234);
  chmod((root / "small").c_str(), 0640);
  chmod((root / "priv").c_str(), 0700);
  long long t = 1600000000;
  for (const char* p : {"small", "big.bin", "ro/inner/f", "ro/g", "priv/p", "link"}) set_mtime(root / p, t += 5);
  chmod((root / "ro" / "inner").c_str(), 0555);
  chmod((root / "ro").c_str(), 0555);
  for (const char* d : {"ro/inner", "ro", "priv", "."}) set_mtime(root / d, t += 9);
}

TEST_F(RemoteMeta, UnprivilegedDaemonServesSyncsThatSucceed) {
  const fs::path served = fs::path(top.path()) / "nobody";
  fs::create_directories(served);
  ASSERT_EQ(chown(served.c_str(), 65534, 65534), 0);
  const std::string users = top.file("nobody_users.ini");
  std::ofstream(users) << "[" << kUser << "]\npasswd=" << kPass << "\n";
  ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
  chmod(users.c_str(), 0600);
  UnprivilegedVozo vozo(served.string(), users);

  const fs::path src = local / "src";
  make_owned_tree(src);
  // rsync's own view: content, links, modes and times; owners left out.
  const std::vector<std::string> no_owners{"-c", "--no-owner", "--no-group"};
  for (const std::string mode : {"sync", "cp"}) {
    SCOPED_TRACE(mode);
    const fs::path dst = served / mode;
    const std::vector<std::string> args{"mode=" + std::string(mode), "if=" + src.string(), "of=" + vozo.url("/" + mode)};
    Result first = zidi(args);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(rsync_diff(src, dst, no_owners), "");
    EXPECT_EQ(not_owned_by_nobody(dst), std::vector<std::string>{});
    if (std::string(mode) != "sync") continue;
    // Changes inside the read-only directories, which the daemon itself
    // cannot write into as they are.
    write_file(src / "ro" / "g", pattern(40000, 9));
    fs::remove(src / "ro" / "inner" / "f");
    write_file(src / "ro" / "new", "new\n");
    set_mtime(src / "ro" / "g", 1700000000);
    set_mtime(src / "ro" / "new", 1700000005);
    for (const char* d : {"ro/inner", "ro"}) set_mtime(src / d, 1700000100);
    Result edited = zidi(args);
    EXPECT_EQ(edited.status, 0) << edited.err;
    EXPECT_EQ(rsync_diff(src, dst, no_owners), "");
    // Nothing left to do: not even the owners are "fixed" again.
    std::vector<std::string> traced = args;
    traced.push_back("flag=file_ops");
    Result second = zidi(traced);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(rsync_diff(src, dst, no_owners), "");
  }
  const Result& log = vozo.stop();
  const std::string said = "not root: entries keep the daemon's own owner";
  const size_t first_at = log.err.find(said);
  EXPECT_NE(first_at, std::string::npos) << log.err;
  EXPECT_EQ(log.err.find(said, first_at + 1), std::string::npos) << "said more than once";
}

}  // namespace
