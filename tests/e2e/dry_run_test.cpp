// A dry run shows exactly what the run will do and changes nothing: for a
// table of changes made to a synchronised source (new and deleted trees,
// entries changing type, mode and time changes, an edited big file, hard
// links, extended attributes), in all four directions and in the copy and
// sync modes, the dry run leaves both trees as they were, prints the same
// file_ops lines in the same order as the real run that follows, and ends
// with its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "e2e/e2e_directions.h"
#include "e2e/e2e_tree.h"
#include "e2e/e2e_util.h"
#include "e2e/vozo_util.h"

namespace {

using namespace e2e;

constexpr long kOld = 978307200;  // 2001-01-01

void set_time(const std::string& path, long t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  write_file(path, data);
  set_time(path, kOld);
}

void put_link(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  set_time(path, kOld);
}

void put_xattr(const std::string& path, const char* name, const std::string& value) {
  ASSERT_EQ(setxattr(path.c_str(), name, value.data(), value.size(), 0), 0);
}

std::string big_data() {
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  return big;
}

// One change, in a directory of its own: what the tree holds before the
// first sync, and what changes after it.
struct Scenario {
  const char* name;
  bool sync_only;  // a directory meeting a non-directory: only a sync replaces it
  void (*before)(const std::string& dir);
  void (*change)(const std::string& dir);
};

const Scenario kScenarios[] = {
    {"new", false, [](const std::string&) {},
     [](const std::string& d) {
       put(d + "/f", "new file");
       put(d + "/sub/deep/g", "deep");
       put(d + "/sub/h", "h");
     }},
    {"deleted", false,
     [](const std::string& d) {
       put(d + "/tree/a/b/f", "f");
       put(d + "/tree/g", "g");
       put(d + "/file", "file");
     },
     [](const std::string& d) {
       fs::remove_all(d + "/tree");
       fs::remove(d + "/file");
     }},
    {"file_to_dir", true, [](const std::string& d) { put(d + "/e", "was a file"); },
     [](const std::string& d) {
       fs::remove(d + "/e");
       put(d + "/e/f", "f");
       put(d + "/e/in/g", "g");
     }},
    {"link_to_dir", true, [](const std::string& d) { put_link("nowhere", d + "/e"); },
     [](const std::string& d) {
       fs::remove(d + "/e");
       put(d + "/e/f", "f");
     }},
    {"dir_to_file", true, [](const std::string& d) { put(d + "/e/in/f", "f"); },
     [](const std::string& d) {
       fs::remove_all(d + "/e");
       put(d + "/e", "now a file");
     }},
    {"dir_to_link", true, [](const std::string& d) { put(d + "/e/f", "f"); },
     [](const std::string& d) {
       fs::remove_all(d + "/e");
       put_link("elsewhere", d + "/e");
     }},
    {"file_link_flips", false,
     [](const std::string& d) {
       put(d + "/f2l", "file");
       put_link("x", d + "/l2f");
     },
     [](const std::string& d) {
       fs::remove(d + "/f2l");
       put_link("y", d + "/f2l");
       fs::remove(d + "/l2f");
       put(d + "/l2f", "file now");
     }},
    {"mode_time", false,
     [](const std::string& d) {
       put(d + "/m", "m");
       put(d + "/t", "t");
     },
     [](const std::string& d) {
       chmod((d + "/m").c_str(), 0600);
       set_time(d + "/t", kOld + 1000);
     }},
    {"big_edit", false, [](const std::string& d) { put(d + "/big", big_data()); },
     [](const std::string& d) {
       std::string big = big_data();
       big[150000] ^= 0x5a;
       write_file(d + "/big", big);
       set_time(d + "/big", kOld + 1000);
     }},
    {"hard_links", false,
     [](const std::string& d) {
       put(d + "/h1", "alone");
       put(d + "/b1", "pair");
       ASSERT_EQ(link((d + "/b1").c_str(), (d + "/b2").c_str()), 0);
       put(d + "/j1", "equal");
       put(d + "/j2", "equal");
     },
     [](const std::string& d) {
       ASSERT_EQ(link((d + "/h1").c_str(), (d + "/h2").c_str()), 0);
       fs::remove(d + "/b2");
       put(d + "/b2", "pair");
       fs::remove(d + "/j2");
       ASSERT_EQ(link((d + "/j1").c_str(), (d + "/j2").c_str()), 0);
     }},
    {"xattrs", false,
     [](const std::string& d) {
       put(d + "/x", "x");
       put_xattr(d + "/x", "user.a", "1");
       put_xattr(d + "/x", "user.b", "2");
       fs::create_directories(d + "/sub");
       put_xattr(d + "/sub", "user.c", "3");
     },
     [](const std::string& d) {
       put_xattr(d + "/x", "user.a", "9");
       ASSERT_EQ(removexattr((d + "/x").c_str(), "user.b"), 0);
       put_xattr(d + "/x", "user.n", "new");
       put_xattr(d + "/sub", "user.c", "changed");
     }},
};

class DryRun : public ::testing::TestWithParam<const char*> {
 protected:
  TempDir work, etc;
  std::string users = etc.write("users.ini", "[alice]\npasswd=pw\n", 0600);
};

TEST_P(DryRun, ShowsExactlyWhatTheRunDoesAndChangesNothing) {
  const std::string mode = GetParam();
  const bool sync = mode.rfind("sync", 0) == 0;
  Served a(work.path() + "/a", users);
  Served b(work.path() + "/b", users);
  const std::string flags = "flag=hardlinks,xattr";
  for (const Direction& d : four_directions(work.path(), a, b, "t")) {
    SCOPED_TRACE(d.name);
    for (const Scenario& s : kScenarios) {
      if (s.sync_only && !sync) continue;
      fs::create_directories(d.src + "/" + s.name);
      s.before(d.src + "/" + s.name);
    }
    if (HasFatalFailure()) return;
    Result res = run_zidi({"mode=sync", "if=" + d.from, "of=" + d.to, flags, "bs=65536"});
    ASSERT_EQ(res.status, 0) << res.err;
    for (const Scenario& s : kScenarios) {
      if (!s.sync_only || sync) s.change(d.src + "/" + s.name);
    }
    if (HasFatalFailure()) return;

    const auto src_before = snapshot(d.src);
    const auto dst_before = snapshot(d.dst);
    const Result dry = run_zidi({"mode=" + mode, "if=" + d.from, "of=" + d.to, flags + ",dry_run", "bs=65536"});
    EXPECT_TRUE(snapshot(d.src) == src_before) << "the dry run changed the source";
    EXPECT_TRUE(snapshot(d.dst) == dst_before) << "the dry run changed the destination";

    const Result real = run_zidi({"mode=" + mode, "if=" + d.from, "of=" + d.to, flags + ",file_ops", "bs=65536"});
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(dry.status, real.status) << dry.err;
    EXPECT_EQ(dry.out, real.out);
    EXPECT_NE(real.out.find("H "), std::string::npos) << "no hard link traced:\n" << real.out;
    if (sync) expect_same_tree(d.src, d.dst);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DryRun,
                         ::testing::Values("cp", "copy_diff_size_date", "sync", "sync_diff_size_date_hash"));

// The sync modes that compare bytes name only the files whose bytes differ,
// also where size and time are equal, in a dry run and a real run alike;
// the files found equal are left as they are, and the next run names none.
Result run_content(const char* mode, const Direction& d, const char* flag) {
  return run_zidi({std::string("mode=") + mode, "if=" + d.from, "of=" + d.to, flag, "bs=65536"});
}

TEST(DryRunContent, ContentModesNameOnlyFilesWhoseBytesDiffer) {
  TempDir work, etc;
  const std::string users = etc.write("users.ini", "[alice]\npasswd=pw\n", 0600);
  Served a(work.path() + "/a", users);
  Served b(work.path() + "/b", users);
  const std::string big = big_data();
  for (const char* mode : {"sync_diff_size_date_bin", "sync_diff_size_date_hash", "sync_diff_size_date_rsync",
                           "sync_diff_size_date_auto_hash_rsync"}) {
    for (const Direction& d : four_directions(work.path(), a, b, mode)) {
      SCOPED_TRACE(std::string(mode) + " " + d.name);
      put(d.src + "/same_small", "same");
      put(d.src + "/same_big", big);
      put(d.src + "/empty", "");
      put(d.src + "/sub/edit_small", "abcd");
      put(d.src + "/edit_big", big);
      put_link("target", d.src + "/link");
      if (HasFatalFailure()) return;
      Result res = run_zidi({"mode=sync", "if=" + d.from, "of=" + d.to, "bs=65536"});
      ASSERT_EQ(res.status, 0) << res.err;
      // Other bytes at the same size and time: only the content shows it.
      put(d.src + "/sub/edit_small", "abce");
      std::string edited = big;
      edited[190000] ^= 0x21;
      put(d.src + "/edit_big", edited);
      const auto dst_before = snapshot(d.dst);
      const Result dry = run_content(mode, d, "flag=dry_run");
      EXPECT_EQ(dry.status, 0) << dry.err;
      EXPECT_TRUE(snapshot(d.dst) == dst_before) << "the dry run changed the destination";
      const auto lines = [](const std::string& out) {
        std::vector<std::string> v;
        for (size_t at = 0; at < out.size();) {
          const size_t nl = out.find('\n', at);
          v.push_back(out.substr(at, nl - at));
          at = nl == std::string::npos ? out.size() : nl + 1;
        }
        return v;
      };
      const std::vector<std::string> got = lines(dry.out);
      ASSERT_EQ(got.size(), 2u) << dry.out;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].substr(0, 2), "C ") << got[i];
        EXPECT_TRUE(got[i].size() > 9 && (got[i].ends_with("/edit_big") || got[i].ends_with("/sub/edit_small")))
            << got[i];
      }
      const Result real = run_content(mode, d, "flag=file_ops");
      EXPECT_EQ(real.status, 0) << real.err;
      EXPECT_EQ(real.out, dry.out);
      expect_same_tree(d.src, d.dst);
      const Result again = run_content(mode, d, "flag=dry_run");
      EXPECT_EQ(again.out, "") << "an exact destination still shows changes";
    }
  }
}

// A destination root that does not exist yet is new to both runs: the real
// run that creates it gives it the source root's mode (here one a plain
// creation never gives) without a line the dry run could not print.
TEST(DryRunNewRoot, RootMadeByTheRunIsTracedAlike) {
  TempDir work, etc;
  const std::string users = etc.write("users.ini", "[alice]\npasswd=pw\n", 0600);
  Served a(work.path() + "/a", users);
  Served b(work.path() + "/b", users);
  for (const Direction& d : four_directions(work.path(), a, b, "root")) {
    SCOPED_TRACE(d.name);
    put(d.src + "/f", "f");
    ASSERT_EQ(chmod(d.src.c_str(), 01777), 0);
    for (const char* mode : {"sync", "cp"}) {
      SCOPED_TRACE(mode);
      fs::remove_all(d.dst);
      const Result dry = run_zidi({std::string("mode=") + mode, "if=" + d.from, "of=" + d.to, "flag=dry_run"});
      const Result real = run_zidi({std::string("mode=") + mode, "if=" + d.from, "of=" + d.to, "flag=file_ops"});
      EXPECT_EQ(real.status, 0) << real.err;
      EXPECT_EQ(dry.status, real.status) << dry.err;
      EXPECT_EQ(dry.out, real.out);
      struct stat sb {};
      ASSERT_EQ(stat(d.dst.c_str(), &sb), 0);
      if (std::string(mode) == "sync") {
        EXPECT_EQ(sb.st_mode & 07777, 01777u);
      }
    }
  }
}

}  // namespace
