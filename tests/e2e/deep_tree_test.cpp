// A tree 1500 directories deep, copied locally, pushed and pulled: exact
// each time. Creating a directory must cost one resolution of its path,
// not a look at every prefix of it, or such a tree (which any server can
// hand to a pull) takes minutes.
#include <fcntl.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;

constexpr int kDepth = 1500;

// `depth` directories "d" one in the other under `root`, a file at the
// bottom; made through descriptors, since the path soon gets long.
void make_deep(const fs::path& root, int depth) {
  fs::create_directories(root);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0750), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int f = openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(f, 0);
  ASSERT_EQ(write(f, "deep\n", 5), 5);
  close(f);
  close(fd);
}

// The tree under `root` as make_deep made it, checked level by level
// through descriptors (rsync runs out of memory this deep): each level
// holds "d" alone, a directory of mode 0750, and the bottom the file. The
// first difference, or "".
std::string deep_difference(const fs::path& root, int depth) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "no root";
  std::string why;
  for (int level = 0; level <= depth && why.empty(); ++level) {
    std::vector<std::string> names;
    DIR* d = fdopendir(dup(fd));
    for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    if (d != nullptr) closedir(d);
    const char* want = level < depth ? "d" : "bottom";
    struct stat sb {};
    if (names != std::vector<std::string>{want} || fstatat(fd, want, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
      why = "level " + std::to_string(level) + ": entries differ";
    } else if (level < depth && (!S_ISDIR(sb.st_mode) || (sb.st_mode & 07777) != 0750)) {
      why = "level " + std::to_string(level) + ": not a 0750 directory";
    } else if (level == depth) {
      char buf[16] = {};
      int f = openat(fd, want, O_RDONLY | O_CLOEXEC);
      if (f < 0 || read(f, buf, sizeof buf) != 5 || std::string(buf) != "deep\n") why = "bottom file differs";
      if (f >= 0) close(f);
    } else {
      int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = next;
      if (fd < 0) return "level " + std::to_string(level) + ": cannot enter";
    }
  }
  close(fd);
  return why;
}

TEST(DeepTree, CopiedPushedAndPulledExactly) {
  TempDir tmp;
  const fs::path base = tmp.path();
  make_deep(base / "src", kDepth);
  ASSERT_EQ(deep_difference(base / "src", kDepth), "");
  Server srv((base / "srv").string(), (base / "users.ini").string());
  struct Step {
    const char* what;
    std::string from, to;
    fs::path to_view;
  } steps[] = {
      {"local", (base / "src").string(), (base / "local").string(), base / "local"},
      {"push", (base / "src").string(), srv.url("/push"), base / "srv" / "push"},
      {"pull", srv.url("/push"), (base / "pull").string(), base / "pull"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Result r = zidi({"mode=sync", "if=" + s.from, "of=" + s.to});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(deep_difference(s.to_view, kDepth), "");
  }
}

}  // namespace
