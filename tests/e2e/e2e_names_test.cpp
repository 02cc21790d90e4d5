// End to end: every byte of a name but "/" and NUL travels as itself, in
// every direction (local, to a daemon, from it, between two daemons).
// Names with backslashes (a lone one, a doubled one, "\t" and "\x2d"
// spelled out, one at the end), blanks at either end, control bytes, "%"
// forms, bytes from 0x80 (invalid UTF-8 too), 255-byte names, names that
// look like option words or hidden files or like the temporaries of a
// write, are given to small files (batched), big files (block by block),
// directories with contents, symbolic links whose targets hold the same
// bytes, hard links between them, and extended attributes' names and
// values. A name with a
// backslash sits beside the directory its unescaped spelling would name
// ("x\y" beside "x" holding "y"), a name with a trailing blank beside the
// name without it, so that a name read wrongly lands on a real entry.
// rsync, which knows nothing of the program, compares by content after
// each run: a copy, a block repair of big files changed in place, and a
// last sync that must find nothing to do.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;

// Names of small files; the same bytes name links, directories and
// attributes below.
std::vector<std::string> hostile_names() {
  return {
      "x\\y",     "\\",        "\\\\",        "a\\\\b",      "t\\tab",      "sys\\x2dcrypt",
      "trail\\",  "\\0\\0",    "a\\0b",       "\\n",         "file ",       " lead",
      "  ",       "both  ",    "tab\there",   "nl\nhere",    "cr\rhere",    "\t",
      "pct%",     "%2F",       "a%2Fb",       "%5C",         "caf\xc3\xa9", "bad\xff\xfe",
      "\x80",     "-dash",     "--x=y",       ".dot",        "..\\x",       ".. ",
      " ..",      "...",       std::string(255, 'L'),        std::string(254, 'M') + "\\",
      // Look-alikes of a write's temporary (".zidi-" + 12 hex digits + ".tmp").
      ".zidi-0123456789ab.tmp ", ".zidi-0123456789AB.tmp", ".zidi-0123456789abc.tmp", "\\.zidi-0123456789ab.tmp",
  };
}

// Above half the default transfer block, so these go block by block.
constexpr size_t kBig = (2u << 20) + 4321;

void make_hostile_tree(const fs::path& root) {
  fs::create_directories(root / "x");
  write_file(root / "x" / "y", "inner of x/y");
  write_file(root / "file", "plain file");
  const std::vector<std::string> names = hostile_names();
  for (const std::string& n : names) write_file(root / n, "small [" + n + "]");
  write_file(root / "big\\x2d ", pattern(kBig, 1));
  write_file(root / "big\\", pattern(kBig + 1, 2));
  // Directories whose names hold the same bytes, each with a file, a
  // subdirectory and a link inside.
  const fs::path units = root / "lib\\systemd";
  fs::create_directories(units / "dev-disk-by\\x2duuid-1.device.wants");
  write_file(units / "system-systemd\\x2dcryptsetup.slice", "slice");
  write_file(units / "dev-disk-by\\x2duuid-1.device.wants" / "a\\x2db.service", "unit");
  for (const std::string& n : names) {
    if (n.size() > 200) continue;
    const fs::path d = root / ("D" + n);
    fs::create_directories(d / n);
    write_file(d / n / n, "deep [" + n + "]");
    write_file(d / ("f" + n), "in dir [" + n + "]");
    fs::create_symlink(n, d / ("l" + n));
  }
  // A directory ` \x2d=` beside ` ` holding nothing of its own.
  fs::create_directories(root / " \\x2d=");
  write_file(root / " \\x2d=" / "in\\side", "deep");
  write_file(root / " \\x2d=" / "big \\", pattern(kBig + 2, 3));
  // Link targets with the same bytes, dangling or not.
  fs::create_symlink("x\\y", root / "ln\\k ");
  fs::create_symlink("tab\there \\\\ \xff/..\\x ", root / "ln2");
  fs::create_symlink(" \\x2d=/in\\side", root / " ln3\\");
  // Hard links between such names, across directories.
  fs::create_hard_link(root / "x\\y", root / "hl\tnk\n ");
  fs::create_hard_link(root / "file ", root / " \\x2d=" / "hl\\");
  // Attribute names and values with escapes' bytes.
  const std::pair<std::string, std::string> attrs[] = {
      {"user.n\\a me\t", std::string("v\\al\n\0end", 9)},
      {"user.\\x2d", "\\0\\0"},
      {"user.nl\nx", "\r\t"},
      {"user.trail ", " "},
  };
  for (const char* owner : {"file ", " \\x2d=", "x\\y"}) {
    for (const auto& [name, value] : attrs) {
      ASSERT_EQ(lsetxattr((root / owner).c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
    }
  }
}

struct NamesE2E : ::testing::Test {
  TempDir tmp;
  std::string users = tmp.path() + "/users.ini";
};

TEST_F(NamesE2E, EveryNameTravelsAsItselfInEveryDirection) {
  if (lsetxattr(tmp.path().c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  Server a(tmp.path() + "/a", users);
  Server b(tmp.path() + "/b", users);
  const fs::path src = tmp.path() + "/src";
  make_hostile_tree(src);
  if (HasFatalFailure()) return;
  struct Run {
    const char* name;
    std::string from, to;  // what zidi is given
    fs::path seen_from, seen_to;
  };
  const Run runs[] = {
      {"local", src.string(), tmp.path() + "/local", src, tmp.path() + "/local"},
      {"push", src.string(), a.url("/t"), src, tmp.path() + "/a/t"},
      {"pull", a.url("/t"), tmp.path() + "/back", tmp.path() + "/a/t", tmp.path() + "/back"},
      {"remote to remote", a.url("/t"), b.url("/t"), tmp.path() + "/a/t", tmp.path() + "/b/t"},
  };
  // First a full copy; then the big files change in place (same size), so
  // that their blocks are repaired by name; then nothing is left to do.
  for (const std::string round : {"copy", "repair", "idle"}) {
    if (round == "repair") {
      for (const char* big : {"big\\x2d ", " \\x2d=/big \\"}) {
        std::fstream f(src / big, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(1000000);
        f << "EDITED";
        f.close();
        set_mtime(src / big, 2000000000);
      }
    }
    for (const Run& r : runs) {
      SCOPED_TRACE(round + " sync, " + r.name);
      Result res = zidi({"mode=sync", "if=" + r.from, "of=" + r.to, "flag=xattr,hardlinks,file_ops"});
      ASSERT_EQ(res.status, 0) << res.err;
      EXPECT_EQ(res.err.find("warning"), std::string::npos) << res.err;
      if (round == "idle") {
        EXPECT_EQ(res.out, "") << "a further sync found work";
      } else if (round == "repair") {
        EXPECT_NE(res.out.find("big \\\n"), std::string::npos) << res.out;
      }
      EXPECT_EQ(rsync_diff(src, r.seen_to, {"-c"}), "");
    }
  }
  // The entries a misread name would have landed on are untouched.
  for (const char* dst : {"/local", "/a/t", "/back", "/b/t"}) {
    SCOPED_TRACE(dst);
    EXPECT_EQ(read_file(tmp.path() + dst + "/x/y"), "inner of x/y");
    EXPECT_EQ(read_file(tmp.path() + dst + "/file"), "plain file");
    EXPECT_EQ(read_file(tmp.path() + dst + "/x\\y"), "small [x\\y]");
  }
}

// The recursive enumeration (flag=a_rdir) names each directory in a line
// of its own: a directory whose name holds a line feed, a carriage return or
// a backslash must not end or bend that line, in any direction.
TEST_F(NamesE2E, RecursiveListingsCarryEveryName) {
  if (lsetxattr(tmp.path().c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  Server a(tmp.path() + "/a", users);
  Server b(tmp.path() + "/b", users);
  const fs::path src = tmp.path() + "/src";
  make_hostile_tree(src);
  if (HasFatalFailure()) return;
  struct Run {
    const char* name;
    std::string from, to;
    fs::path seen_to;
  };
  const Run runs[] = {
      {"local", src.string(), tmp.path() + "/local", tmp.path() + "/local"},
      {"push", src.string(), a.url("/t"), tmp.path() + "/a/t"},
      {"pull", a.url("/t"), tmp.path() + "/back", tmp.path() + "/back"},
      {"remote to remote", a.url("/t"), b.url("/t"), tmp.path() + "/b/t"},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    Result res = zidi({"mode=sync", "if=" + r.from, "of=" + r.to, "flag=xattr,hardlinks,a_rdir"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(rsync_diff(src, r.seen_to, {"-c"}), "");
  }
}

}  // namespace
