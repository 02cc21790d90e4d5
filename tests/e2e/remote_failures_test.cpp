// A push whose entries the daemon cannot write names each of them on the
// console, path and reason, whatever failed on the daemon's side: a file in
// a batch, a big file's open or its rename over the old one, an empty file
// or a link made from its metadata, a directory to create, a hard link, a
// deletion, a mode to apply. Against a daemon that does not run as root and meets a
// directory it may not write, and a root daemon that meets immutable files.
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

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(text.substr(at, nl - at));
  }
  return out;
}

// Every path of `want` has its own "warning: PATH: REASON" line, and no line
// leaves the naming to the log.
void expect_named(const Result& r, const std::vector<std::string>& want) {
  EXPECT_EQ(r.status, 2) << r.err;
  const std::vector<std::string> lines = lines_of(r.err);
  for (const std::string& path : want) {
    bool found = false;
    for (const std::string& l : lines) found = found || l.starts_with("warning: " + path + ": ");
    EXPECT_TRUE(found) << path << " not named in:\n" << r.err;
  }
  EXPECT_EQ(r.err.find("the log names"), std::string::npos) << r.err;
  // The count line counts what the lines name.
  size_t named = 0;
  for (const std::string& l : lines) named += l.starts_with("warning: /") ? 1 : 0;
  EXPECT_NE(r.err.find("warning: " + std::to_string(named) + " entries failed"), std::string::npos) << r.err;
}

TEST(RemoteFailures, EachEntryTheDaemonCannotWriteIsNamed) {
  TempDir top;
  const fs::path served = fs::path(top.path()) / "nobody";
  const fs::path ro = served / "t" / "ro";
  fs::create_directories(ro / "sub");
  write_file(ro / "old_small", "old\n");
  write_file(ro / "old_big", pattern(kBigSize, 3));
  write_file(ro / "gone", "the source lacks it\n");
  write_file(ro / "sub" / "y", "old y\n");
  write_file(ro / "mode_only", "same\n");
  set_mtime(ro / "mode_only", 1600000000);
  // The daemon owns its root; the directory "ro" and what is in it belong
  // to root, and only root may write there.
  for (const fs::path& p : {served, served / "t"}) ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
  chmod(ro.c_str(), 0555);
  const std::string users = top.file("nobody_users.ini");
  std::ofstream(users) << "[" << kUser << "]\npasswd=" << kPass << "\n";
  ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
  chmod(users.c_str(), 0600);
  UnprivilegedVozo vozo(served.string(), users);

  const fs::path src = fs::path(top.path()) / "src";
  fs::create_directories(src / "ro" / "sub");
  fs::create_directories(src / "ro" / "newdir");
  write_file(src / "ro" / "old_small", "new\n");
  write_file(src / "ro" / "old_big", pattern(kBigSize, 4));
  write_file(src / "ro" / "new_small", "small\n");
  write_file(src / "ro" / "new_big", pattern(kBigSize, 5));
  write_file(src / "ro" / "empty", "");
  fs::create_symlink("old_small", src / "ro" / "link");
  write_file(src / "ro" / "h1", "linked\n");
  ASSERT_EQ(link((src / "ro" / "h1").c_str(), (src / "ro" / "h2").c_str()), 0);
  write_file(src / "ro" / "sub" / "y", "new y\n");
  write_file(src / "ro" / "mode_only", "same\n");
  chmod((src / "ro" / "mode_only").c_str(), 0600);
  for (const char* name : {"old_small", "old_big", "sub/y", "mode_only"}) set_mtime(src / "ro" / name, 1600000000);

  const Result r = run_zidi({"mode=sync", "flag=hardlinks", "if=" + src.string(), "of=" + vozo.url("/t")});
  chmod(ro.c_str(), 0755);
  expect_named(r, {"/t/ro/old_small", "/t/ro/old_big", "/t/ro/new_small", "/t/ro/new_big", "/t/ro/empty",
                   "/t/ro/link", "/t/ro/h2", "/t/ro/newdir", "/t/ro/gone", "/t/ro/sub/y", "/t/ro/mode_only"});
}

// A root daemon cannot replace an immutable file: the small file's batch
// line and the big file's rename fail, each named.
TEST(RemoteFailures, ImmutableDestinationFilesAreNamed) {
  TempDir top;
  Server a{top.file("srv_a"), top.file("users.ini")};
  const fs::path src = fs::path(top.path()) / "src";
  const fs::path dst = fs::path(top.file("srv_a")) / "t";
  fs::create_directories(src);
  write_file(src / "small", "small\n");
  write_file(src / "big", pattern(kBigSize, 1));
  write_file(src / "free", "free\n");
  Result r = run_zidi({"mode=sync", "if=" + src.string(), "of=" + a.url("/t")});
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(src / "small", "SMALL\n");
  write_file(src / "big", pattern(kBigSize, 2));
  write_file(src / "free", "FREE\n");
  for (const char* name : {"small", "big", "free"}) set_mtime(src / name, 1600000000);
  const std::vector<std::string> fixed{(dst / "small").string(), (dst / "big").string()};
  for (const std::string& p : fixed) {
    if (run_bin("/usr/bin/chattr", {"+i", p}).status != 0) GTEST_SKIP() << "no immutable files here";
  }
  r = run_zidi({"mode=sync", "if=" + src.string(), "of=" + a.url("/t")});
  for (const std::string& p : fixed) run_bin("/usr/bin/chattr", {"-i", p});
  expect_named(r, {"/t/small", "/t/big"});
  EXPECT_NE(r.err.find("warning: 2 entries failed"), std::string::npos) << r.err;
}

}  // namespace
