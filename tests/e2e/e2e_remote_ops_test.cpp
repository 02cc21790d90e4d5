// End to end against a real vozo: the listing of a remote tree equals the
// local one; dry runs change nothing and trace what the real run does,
// line for line as the local engine traces it; filters give the same tree
// as a local run; entries created on the server get the owner named on the
// command line; a big file with
// one changed byte is repaired by writing one block.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;

// The lines of `text`, each with a leading `prefix` (after the operation
// letter and blank of a trace line when `trace`) replaced by "<D>", sorted.
std::vector<std::string> normalised(const std::string& text, const std::vector<std::string>& prefixes, bool trace) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = trace ? 2 : 0;
    for (const std::string& p : prefixes) {
      if (line.compare(at, p.size(), p) == 0) {
        line = line.substr(0, at) + "<D>" + line.substr(at + p.size());
        break;
      }
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class RemoteOps : public ::testing::Test {
 protected:
  TempDir top;
  fs::path srv_root = fs::path(top.file("srv"));
  Server srv{srv_root.string(), top.file("users.ini")};
  fs::path rdoc = srv_root / "doc";  // the remote tree as seen here
  fs::path src = fs::path(top.path()) / "src";
  fs::path ldst = fs::path(top.path()) / "ldst";  // the local reference run's destination
};

// mode=ls of the remote tree prints the lines of the local listing of the
// same directory, with the URL's path in place of the local root.
TEST_F(RemoteOps, ListingEqualsTheLocalOne) {
  make_rich_tree(rdoc);
  for (const std::string& sub : {std::string("/doc"), std::string("/doc/dir")}) {
    for (const bool xattr : {false, true}) {
      SCOPED_TRACE(sub + (xattr ? " flag=xattr" : ""));
      std::vector<std::string> args{"mode=ls", "if=" + (srv_root.string() + sub)};
      if (xattr) args.push_back("flag=xattr");
      Result local = zidi(args);
      ASSERT_EQ(local.status, 0) << local.err;
      ASSERT_NE(local.out, "");
      args[1] = "if=" + srv.url(sub);
      Result remote = zidi(args);
      ASSERT_EQ(remote.status, 0) << remote.err;
      std::string expected;
      std::istringstream in(local.out);
      const std::string prefix = srv_root.string();
      for (std::string line; std::getline(in, line);) {
        expected += (line.starts_with(prefix + "/") ? line.substr(prefix.size()) : line) + "\n";
      }
      EXPECT_EQ(remote.out, expected);
    }
  }
}

// After edits, a dry run of a sync to the remote tree changes nothing and
// prints what the real run then prints; both name the same operations as a
// local sync between the same trees.
TEST_F(RemoteOps, DryRunChangesNothingAndTracesTheRealRun) {
  make_rich_tree(src);
  for (const std::string& of : {srv.url("/doc"), ldst.string()}) {
    Result r = zidi({"mode=sync", "flag=hardlinks,xattr", "if=" + src.string(), "of=" + of});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  edit_rich_tree(src);
  const auto before = snapshot(rdoc);
  Result dry = zidi({"mode=sync", "flag=hardlinks,xattr,dry_run", "if=" + src.string(), "of=" + srv.url("/doc")});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(snapshot(rdoc), before) << "a dry run changed the remote tree";

  Result real = zidi({"mode=sync", "flag=hardlinks,xattr,file_ops", "if=" + src.string(), "of=" + srv.url("/doc")});
  ASSERT_EQ(real.status, 0) << real.err;
  expect_identical(src, rdoc);
  Result local = zidi({"mode=sync", "flag=hardlinks,xattr,file_ops", "if=" + src.string(), "of=" + ldst.string()});
  ASSERT_EQ(local.status, 0) << local.err;

  // The remote destination may be named by its URL or by its path.
  const std::vector<std::string> remote_names{srv.url("/doc"), "/doc"};
  const auto real_lines = normalised(real.out, remote_names, true);
  EXPECT_EQ(normalised(dry.out, remote_names, true), real_lines);
  EXPECT_EQ(real_lines, normalised(local.out, {ldst.string()}, true));
  EXPECT_NE(std::find(real_lines.begin(), real_lines.end(), "+ <D>/newdir/deeper/n.txt"), real_lines.end())
      << real.out;
  EXPECT_NE(std::find(real_lines.begin(), real_lines.end(), "- <D>/empty"), real_lines.end()) << real.out;
}

// Filters through a remote source (the daemon's enumeration with the
// client's patterns) and to a remote destination give the tree a local run
// with the same filters gives.
TEST_F(RemoteOps, FiltersGiveTheTreeOfALocalRun) {
  make_rich_tree(src);
  make_rich_tree(rdoc);
  const std::string filter = "filter=*.txt,*.bin,-/dir/sub/";
  Result local = zidi({"mode=cp", filter, "if=" + src.string(), "of=" + ldst.string()});
  ASSERT_EQ(local.status, 0) << local.err;
  ASSERT_TRUE(fs::exists(ldst / "a.txt"));
  ASSERT_FALSE(fs::exists(ldst / "exec.sh")) << "the filter did not act locally";

  const fs::path pulled = fs::path(top.path()) / "pulled";
  Result pull = zidi({"mode=cp", filter, "if=" + srv.url("/doc"), "of=" + pulled.string()});
  ASSERT_EQ(pull.status, 0) << pull.err;
  expect_identical(ldst, pulled);

  Result push = zidi({"mode=cp", filter, "if=" + src.string(), "of=" + srv.url("/pushed")});
  ASSERT_EQ(push.status, 0) << push.err;
  expect_identical(ldst, srv_root / "pushed");
}

// param=user_name/group_name: the names are resolved on the server and the
// entries created there (small files, a big file, directories) get that
// owner; everything else is as the source has it.
TEST_F(RemoteOps, OwnerNamedOnTheCommandLine) {
  make_rich_tree(src);
  Result r = zidi({"mode=cp", "flag=hardlinks,xattr", "param=user_name=nobody&group_name=nogroup", "if=" + src.string(),
                   "of=" + srv.url("/doc")});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* p : {"a.txt", "big.bin", "dir", "dir/b.txt", "dir/sub/c.bin"}) {
    SCOPED_TRACE(p);
    struct stat sb {};
    ASSERT_EQ(lstat((rdoc / p).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 65534u);
    EXPECT_EQ(sb.st_gid, 65534u);
  }
  EXPECT_EQ(rsync_diff(src, rdoc, {"--no-owner", "--no-group"}), "");
}

// A 64 MiB file with one byte changed in the middle is repaired on the
// server by writing one hash block (64 KiB).
TEST_F(RemoteOps, OneChangedByteRewritesOneBlock) {
  fs::create_directories(src);
  std::string data = pattern(64u << 20, 9);
  write_file(src / "big64", data);
  set_mtime(src / "big64", 1600000000);
  Result first = zidi({"mode=sync", "if=" + src.string(), "of=" + srv.url("/doc")});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(fs::file_size(rdoc / "big64"), data.size());

  // A new time alone: the file is found equal and keeps its inode (no copy
  // of the old file was made), with the new time.
  const auto inode_of = [](const fs::path& p) {
    struct stat sb {};
    EXPECT_EQ(lstat(p.c_str(), &sb), 0);
    return sb.st_ino;
  };
  const ino_t first_ino = inode_of(rdoc / "big64");
  set_mtime(src / "big64", 1600000050);
  Result touched = zidi({"mode=sync", "flag=counters", "if=" + src.string(), "of=" + srv.url("/doc")});
  ASSERT_EQ(touched.status, 0) << touched.err;
  EXPECT_EQ(summary_count(touched, "total_write"), 0) << touched.err;
  EXPECT_EQ(inode_of(rdoc / "big64"), first_ino);
  expect_identical(src, rdoc);

  data[(32u << 20) + 5] ^= 0x5a;
  write_file(src / "big64", data);
  set_mtime(src / "big64", 1600000100);
  const long long before = srv.write_bytes();
  Result r = zidi({"mode=sync", "flag=counters", "if=" + src.string(), "of=" + srv.url("/doc")});
  ASSERT_EQ(r.status, 0) << r.err;
  const long long total_write = summary_count(r, "total_write");
  EXPECT_GT(total_write, 0) << r.err;
  EXPECT_LE(total_write, 65536) << r.err;
  EXPECT_TRUE(read_file(rdoc / "big64") == data) << "the remote file differs";
  expect_identical(src, rdoc);
  RecordProperty("server_write_bytes", std::to_string(srv.write_bytes() - before));
}

}  // namespace
