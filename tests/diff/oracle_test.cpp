// The oracle on its own, with another tool as the copier: an exact copy of
// a generated tree (made by rsync) passes in every mode, and each wrong
// detail put into such a copy is named at its path.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "diff/diff_fs.h"
#include "diff/diff_gen.h"
#include "diff/diff_oracle.h"
#include "e2e/e2e_remote.h"

namespace {

using namespace difft;

// The tree's seed: ZIDI_DIFF_SEED when set, as for the differential test.
uint64_t tree_seed() {
  const char* v = getenv("ZIDI_DIFF_SEED");
  // Base 0 lets the seed be given as decimal, as hex with 0x, or as octal with a leading 0 ("010"
  // is 8). A variable that is set but empty counts as unset.
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : 4242;
}

// A generated and changed tree without the chain of long names, which
// rsync cannot copy, and with one entry of each kind a row below spoils.
void make_source(const std::string& src, const GenConfig& cfg) {
  build_tree(src, tree_seed(), cfg);
  change_source(src, tree_seed(), cfg);
  remove_at(src, kDeepDir);
  Fd root = open_dir(src, "");
  Fd f(openat(root.get(), "yy-x", O_WRONLY | O_CREAT | O_EXCL, 0644));
  ASSERT_EQ(write(f.get(), "x", 1), 1);
  ASSERT_EQ(fsetxattr(f.get(), "user.k", "v", 1, 0), 0);
  ASSERT_EQ(symlinkat("target", root.get(), "yy-link"), 0);
  // The second name makes yy-x a hard-link group of two that also carries an xattr, so the tree
  // has an entry for both the "xattrs differ" and the "split" row. With nlink 2 it is never picked
  // as the plain file.
  ASSERT_EQ(linkat(root.get(), "yy-x", root.get(), "yy-peer", 0), 0);
  Fd sp(openat(root.get(), "yy-sparse", O_WRONLY | O_CREAT | O_EXCL, 0644));
  // Extending an empty file allocates no data, so the four bytes written at offset bs leave holes
  // on both sides. With a bs of 1 MiB this is a 4 MiB file with data only around the 1 MiB mark.
  ASSERT_EQ(ftruncate(sp.get(), 4 * cfg.bs), 0);
  ASSERT_EQ(pwrite(sp.get(), "data", 4, cfg.bs), 4);
}

// Starts from an empty place each time, so damage done to an earlier copy cannot leak into the
// next check. H, X and S carry hard links, xattrs and holes, which -a alone leaves out. The slash
// after src copies its contents, not the directory itself.
void copy_with_rsync(const std::string& src, const std::string& dst) {
  remove_tree(dst);
  const e2e::Result r = e2e::run_bin("/usr/bin/rsync", {"-aHXS", "--numeric-ids", src + "/", dst + "/"});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The first entry of `t` that `want` accepts.
std::string first_of(const Tree& t, const std::function<bool(const Entry&)>& want) {
  for (const auto& [p, e] : t) {
    // The root is passed over, since the rows need an entry that can be removed or replaced. An
    // empty answer means that nothing matched, and the caller has to check for it.
    if (p != "." && want(e)) return p;
  }
  return std::string();
}

// Each test gets a new fixture, with its own directory and source tree. top has to stay declared
// before src and dst, because members are initialised in that order and both paths are made from
// it.
class Oracle : public ::testing::Test {
 protected:
  temp_dir top;
  std::string src = top.file("src");
  std::string dst = top.file("dst");
  GenConfig cfg;
  Tree s;

  void SetUp() override {
    make_source(src, cfg);
    s = snapshot(src);
  }
};

TEST_F(Oracle, AcceptsAnExactCopyInEveryMode) {
  copy_with_rsync(src, dst);
  const Tree after = snapshot(dst);
  for (const std::string& mode : e2e::all_modes()) {
    SCOPED_TRACE(mode);
    // The empty Tree stands for a destination that held nothing before the run, so even the modes
    // that keep existing entries must deliver the whole source.
    const Verdict v = judge(mode, s, Tree(), after, cfg.bs);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(v.faults.empty()) << v.faults.front();
    EXPECT_EQ(v.statuses, std::set<int>{0});
  }
  EXPECT_TRUE(unchanged(s, snapshot(src)).empty());
}

// One wrong detail per row, put into an exact copy: the oracle of an exact
// mode names the entry.
TEST_F(Oracle, NamesEachWrongDetail) {
  // A single link confines the damage to one path, as a change through one name of a group shows
  // at all its names. The size must be above 0 because a row flips the first byte.
  auto plain = [](const Entry& e) { return e.kind == 'f' && e.nlink == 1 && e.size > 0; };
  const std::string file = first_of(s, plain);
  const std::string link = first_of(s, [](const Entry& e) { return e.kind == 'l'; });
  const std::string with_xattr = first_of(s, [](const Entry& e) { return e.kind == 'f' && !e.xattrs.empty(); });
  const std::string peer = first_of(s, [](const Entry& e) { return e.kind == 'f' && e.nlink > 1; });
  // Asks for a file that takes at least 64 KiB less on disk than its size, so that filling its
  // holes makes a clear difference. A single link matters here too: the file is later replaced by
  // mv, which would also split a group.
  const std::string sparse = first_of(s, [&](const Entry& e) {
    return e.kind == 'f' && e.nlink == 1 && e.size > cfg.bs / 2 && e.allocated + 65536 < e.size;
  });
  ASSERT_FALSE(file.empty() || link.empty() || with_xattr.empty() || peer.empty() || sparse.empty());

  auto at = [&](const std::string& rel, const std::function<void(int, const std::string&)>& act) {
    std::string leaf;
    Fd dir = open_parent(dst, rel, &leaf);
    act(dir.get(), leaf);
  };
  struct Row {
    const char* what;
    std::string path;
    std::function<void()> spoil;
  };
  // The first field is text the oracle's fault line must contain, so it has to follow the wording
  // of those messages. Each spoil runs later, on a fresh copy.
  const std::vector<Row> rows{
      {"content differs", file,
       [&] {
         at(file, [](int d, const std::string& n) {
           Fd f(openat(d, n.c_str(), O_RDWR));
           char c = 0;
           ASSERT_EQ(pread(f.get(), &c, 1, 0), 1);
           c = static_cast<char>(~c);
           ASSERT_EQ(pwrite(f.get(), &c, 1, 0), 1);
           struct stat sb {};
           fstat(f.get(), &sb);
           const struct timespec keep[2] = {sb.st_atim, sb.st_mtim};
           futimens(f.get(), keep);
         });
       }},
      {"mode", file, [&] { at(file, [](int d, const std::string& n) { fchmodat(d, n.c_str(), 0601, 0); }); }},
      {"owner", link,
       [&] { at(link, [](int d, const std::string& n) { fchownat(d, n.c_str(), 4321, 4321, AT_SYMLINK_NOFOLLOW); }); }},
      {"mtime", file,
       [&] {
         at(file, [](int d, const std::string& n) {
           const struct timespec ts[2] = {{1, 0}, {1, 0}};
           utimensat(d, n.c_str(), ts, AT_SYMLINK_NOFOLLOW);
         });
       }},
      {"xattrs differ", with_xattr,
       [&] {
         at(with_xattr, [&](int d, const std::string& n) {
           Fd f(openat(d, n.c_str(), O_RDONLY));
           fremovexattr(f.get(), s.at(with_xattr).xattrs.begin()->first.c_str());
         });
       }},
      {"link target", link,
       [&] {
         // A link's target cannot be edited in place, so the link is made anew. Its time changes
         // with it, and the oracle may report more than the target.
         at(link, [](int d, const std::string& n) {
           unlinkat(d, n.c_str(), 0);
           symlinkat("elsewhere", d, n.c_str());
         });
       }},
      {"missing", file, [&] { remove_at(dst, file); }},
      {"extra entry", "zz-extra",
       [&] {
         Fd root = open_dir(dst, "");
         Fd f(openat(root.get(), "zz-extra", O_WRONLY | O_CREAT, 0644));
       }},
      {"split", "",
       [&] {
         at(peer, [](int d, const std::string& n) {
           Fd f(openat(d, n.c_str(), O_RDONLY));
           std::string bytes;
           char buf[65536];
           for (ssize_t r; (r = read(f.get(), buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(r));
           struct stat sb {};
           fstat(f.get(), &sb);
           // Removing the name first is what breaks the group: the new file gets an inode of its
           // own, while truncating and rewriting the old one would change every peer and leave
           // them linked.
           unlinkat(d, n.c_str(), 0);
           Fd g(openat(d, n.c_str(), O_WRONLY | O_CREAT, 0600));
           ASSERT_EQ(write(g.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
           // Owner before mode, because a change of owner can clear set-ID bits; times last,
           // because the write moves them.
           fchown(g.get(), sb.st_uid, sb.st_gid);
           fchmod(g.get(), sb.st_mode & 07777);
           const struct timespec keep[2] = {sb.st_atim, sb.st_mtim};
           futimens(g.get(), keep);
         });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    copy_with_rsync(src, dst);
    row.spoil();
    const Verdict v = judge("sync_diff_size_date_hash", s, Tree(), snapshot(dst), cfg.bs);
    ASSERT_FALSE(v.faults.empty());
    bool named = false;
    for (const std::string& f : v.faults) {
      // Both texts must be in the same line, but other faults may stand beside it. The path goes
      // through shown() because the oracle escapes and cuts names in its messages.
      named = named || (f.find(row.what) != std::string::npos && f.find(shown(row.path)) != std::string::npos);
    }
    EXPECT_TRUE(named) << v.faults.front();
  }
  {
    SCOPED_TRACE("holes");
    copy_with_rsync(src, dst);
    // sh -c takes the first argument after the script as $0. The full copy is written outside dst
    // so that it is no extra entry there, gets the old times by touch, and then replaces the
    // sparse file.
    const e2e::Result r = e2e::run_bin("/bin/sh", {"-c", "cp --sparse=never \"$0\" \"$1\" && touch -r \"$0\" \"$1\" && mv \"$1\" \"$0\"", dst + "/" + sparse, top.file("full")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Verdict v = judge("sync_diff_size_date_hash", s, Tree(), snapshot(dst), cfg.bs);
    bool named = false;
    for (const std::string& f : v.faults) named = named || f.rfind(shown(sparse) + ": holes lost", 0) == 0;
    EXPECT_TRUE(named) << (v.faults.empty() ? std::string("no fault") : v.faults.front());
  }
}

}  // namespace

namespace {

void put_file(const std::string& path, const std::string& data, long long mtime) {
  // The write sets the time to now, so the wanted time can only be set after it.
  e2e::write_file(path, data);
  e2e::set_mtime(path, mtime);
}

// copy_no_overwrite may link a new name of a source group to the peer the
// destination keeps: the name then has the peer's bytes and time.
TEST_F(Oracle, NoOverwriteLinksANewNameToItsKeptPeer) {
  const std::string from = top.file("peer_src"), old = top.file("peer_before"), got = top.file("peer_after");
  for (const std::string& d : {from, old, got}) e2e::fs::create_directories(d);
  put_file(from + "/a", "new bytes", 1600000000);
  ASSERT_EQ(link((from + "/a").c_str(), (from + "/b").c_str()), 0);
  put_file(old + "/a", "old", 1500000000);
  put_file(got + "/a", "old", 1500000000);
  ASSERT_EQ(link((got + "/a").c_str(), (got + "/b").c_str()), 0);
  // Creating files moves a directory's time, so the three roots get one common time last;
  // otherwise they would differ by when they were filled.
  for (const std::string& d : {from, old, got}) e2e::set_mtime(d, 1400000000);
  const Verdict v = judge("copy_no_overwrite", snapshot(from), snapshot(old), snapshot(got), 1 << 20);
  EXPECT_TRUE(v.faults.empty()) << v.faults.front();
  // A time that is neither the peer's nor the source's is still named.
  e2e::set_mtime(got + "/b", 1550000000);
  // a and b in got are one inode, so the new time shows at both names: 1550000000 against
  // 1500000000 in the old tree and 1600000000 in the source.
  EXPECT_FALSE(judge("copy_no_overwrite", snapshot(from), snapshot(old), snapshot(got), 1 << 20).faults.empty());
}

}  // namespace
