// The sorted breadth-first walk on real trees.
#include "libpal/os/lsdir.h"

#include <cerrno>

#include "libpal/err/verr.h"
#include "os_test_util.h"

namespace {

// Records every event as one text: "enter <dir>", "fail <dir> <code>",
// "entry <dir>/<name> <type>", "leave <dir> <code>", "done <dropped>".
struct recorder {
  // The tests fill these fields by position, so their order matters: root, events, skip.
  std::string root;
  std::vector<std::string> events;
  std::vector<std::string> skip;  // names of directories not to enter

  // Cuts the root off by length alone, so dir must begin with root. With root "/tmp/x",
  // "/tmp/x/a/y" becomes "./a/y" and the root itself becomes ".". A shorter path is returned
  // unchanged.
  std::string rel(const char* dir) const {
    std::string d = dir;
    return d.size() >= root.size() ? "." + d.substr(root.size()) : d;
  }

  // Static, so that it can be passed as a plain function, with the recorder coming back through
  // ctx. What data points to depends on the event: an os_dirent for an entry, an int64_t for the
  // end of the walk.
  static int cb(const char* dir, int event, int code, const void* data, void* ctx) {
    auto* r = static_cast<recorder*>(ctx);
    switch (event) {
      case OS_LSDIR_ENTER:
        r->events.push_back("enter " + r->rel(dir));
        break;
      case OS_LSDIR_OPEN_FAIL:
        r->events.push_back("fail " + r->rel(dir) + " " + std::to_string(code));
        break;
      case OS_LSDIR_ENTRY: {
        const auto* e = static_cast<const os_dirent*>(data);
        r->events.push_back("entry " + r->rel(dir) + "/" + e->name + " " + std::to_string(e->type));
        // The entry is recorded before this check, so a skipped directory still shows up in
        // events. Names match at any depth.
        for (const std::string& s : r->skip)
          if (s == e->name) return OS_LSDIR_SKIP;
        break;
      }
      case OS_LSDIR_LEAVE:
        r->events.push_back("leave " + r->rel(dir) + " " + std::to_string(code));
        break;
      case OS_LSDIR_DONE:
        r->events.push_back("done " + std::to_string(*static_cast<const int64_t*>(data)));
        break;
    }
    return 0;
  }
};

class LsdirTest : public os_tmp_dir {
 protected:
  std::vector<std::string> walk(uint32_t flags = 0, std::vector<std::string> skip = {}) {
    recorder r{root_, {}, std::move(skip)};
    EXPECT_EQ(os_lsdir_iterative_sort(root_.c_str(), flags, &recorder::cb, &r), 0);
    return r.events;
  }
};

// Events hold types as decimal text, so the expected strings are built from the constants and
// follow their values.
const std::string kDir = std::to_string(OS_TYPE_DIR);
const std::string kFile = std::to_string(OS_TYPE_FILE);

TEST_F(LsdirTest, DirectoriesFirstInNameOrderThenBreadthFirst) {
  make_dir("b");
  make_dir("a");
  make_file("z.txt");
  make_file("c.txt");
  make_dir("a/y");
  make_file("a/x");
  make_dir("b/w");
  make_file("a/y/deep");
  // Directories come before files, so "a/y" precedes "a/x" despite the names. A directory is left
  // before its children are entered, and "a" and "b" are both finished before "a/y" begins.
  const std::vector<std::string> want = {
      "enter .",          "entry ./a " + kDir, "entry ./b " + kDir,  "entry ./c.txt " + kFile,
      "entry ./z.txt " + kFile, "leave . 0",
      "enter ./a",        "entry ./a/y " + kDir, "entry ./a/x " + kFile, "leave ./a 0",
      "enter ./b",        "entry ./b/w " + kDir, "leave ./b 0",
      "enter ./a/y",      "entry ./a/y/deep " + kFile, "leave ./a/y 0",
      "enter ./b/w",      "leave ./b/w 0",
      "done 0",
  };
  EXPECT_EQ(walk(), want);
}

TEST_F(LsdirTest, ByteOrderNotLocaleOrder) {
  for (const char* n : {"b", "B", "a", "\xc3\xa9", "_", "A"}) make_file(n);
  std::vector<std::string> entries;
  // "entry ./" is 8 characters long, so the name starts at index 8 and runs to the next space. The
  // names used here must not contain spaces.
  for (const std::string& e : walk())
    if (e.rfind("entry ", 0) == 0) entries.push_back(e.substr(8, e.find(' ', 8) - 8));
  // Bytes compare as unsigned values: 0x41, 0x42, 0x5f, 0x61, 0x62, 0xc3. A signed comparison
  // would put the last name first.
  EXPECT_EQ(entries, (std::vector<std::string>{"A", "B", "_", "a", "b", "\xc3\xa9"}));
}

TEST_F(LsdirTest, SkippedDirectoryIsReportedButNotEntered) {
  make_dir("keep");
  make_dir("skip");
  make_file("skip/inside");
  make_file("keep/inside");
  auto events = walk(0, {"skip"});
  EXPECT_NE(std::find(events.begin(), events.end(), "entry ./skip " + kDir), events.end());
  // "keep" is the control: it shows that the walk does go down, so the absence of "skip/inside" is
  // due to the skip.
  EXPECT_NE(std::find(events.begin(), events.end(), "entry ./keep/inside " + kFile), events.end());
  EXPECT_EQ(std::find(events.begin(), events.end(), "enter ./skip"), events.end());
  EXPECT_EQ(std::find(events.begin(), events.end(), "entry ./skip/inside " + kFile), events.end());
}

TEST_F(LsdirTest, LinkToDirectoryIsEntered) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array.
  char tmpl[] = "/tmp/os_test_out_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string outside = tmpl;
  // close() gives 0 only for a valid descriptor, so this one check covers the open too.
  ASSERT_EQ(close(open((outside + "/o").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  make_link(outside, "l");
  auto events = walk();
  const std::string link_dir = std::to_string(OS_TYPE_DIR | OS_TYPE_F_LINK);
  // Paths below the link keep the link's own name, "./l/o", and do not show the real location of
  // the target.
  EXPECT_EQ(events, (std::vector<std::string>{"enter .", "entry ./l " + link_dir, "leave . 0", "enter ./l",
                                              "entry ./l/o " + kFile, "leave ./l 0", "done 0"}));
  // This directory lies outside the fixture's tree, so the test removes it itself.
  ASSERT_EQ(system(("rm -rf " + outside).c_str()), 0);
}

TEST_F(LsdirTest, LinkLoopEnds) {
  make_dir("a");
  // The link leads back to the root, so every round adds "/a/up" to the path and six events to the
  // list. Linux follows at most 40 links in one lookup, which puts the total near 240, well inside
  // the bounds below.
  make_link("..", "a/up");
  auto events = walk();
  // The system stops resolving after a bounded number of links, so the walk
  // ends with a directory it cannot open or a link it cannot follow.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "done 0");
  EXPECT_GT(events.size(), 20u);
  EXPECT_LT(events.size(), 2000u);
}

TEST_F(LsdirTest, PathsTooLongAreDroppedWithAWarning) {
  // A chain of 255-character directory names; made relative to each level
  // because the full paths do not fit in a path buffer.
  std::string name(255, 'd');
  int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // One level more than the 16th, so that the chain goes on below the first directory that is
  // dropped.
  for (int i = 0; i < 17; ++i) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    // Closed before the check, so a failed openat does not leak the parent's descriptor.
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
  os_log_capture logs;
  auto events = walk();
  // root + "/" + 16 * 256 > 4095, so the 16th level is dropped.
  size_t levels = (OS_PATH_MAX - root_.size()) / 256;
  size_t entered = 0;
  for (const std::string& e : events)
    if (e.rfind("enter ", 0) == 0) ++entered;
  // A level costs 256 characters, the slash and the name. With an OS_PATH_MAX of 4096 and a root
  // of 20 characters, (4096 - 20) / 256 gives 15 levels, so 16 directories are entered.
  EXPECT_EQ(entered, levels + 1);  // the root and every level that fits
  // Only the first directory that does not fit is counted, since the one inside it is never
  // reached.
  EXPECT_EQ(events.back(), "done 1");
  const os_log_capture::line* l = logs.find("drop_long_dir=[");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->level, LOG2_WARN);
  EXPECT_NE(l->text.find("/" + name + "]"), std::string::npos);
}

TEST_F(LsdirTest, UnreadableDirectoryIsReportedAndTheWalkGoesOn) {
  make_dir("a", 0700);
  make_file("a/secret");
  make_dir("b");
  make_file("b/open");
  int r = run_as_nobody([&] {
    os_log_capture logs;
    recorder rec{root_, {}, {}};
    os_lsdir_iterative_sort(root_.c_str(), 0, &recorder::cb, &rec);
    // For a directory that cannot be opened, "fail" takes the place of "leave", and its sibling
    // "b" is still walked.
    const std::vector<std::string> want = {
        "enter .",   "entry ./a " + kDir,   "entry ./b " + kDir, "leave . 0",
        "enter ./a", "fail ./a " + std::to_string(VERR_ACCESS_DENIED),
        "enter ./b", "entry ./b/open " + kFile, "leave ./b 0",  "done 0",
    };
    if (rec.events != want) return 1;
    const os_log_capture::line* l = logs.find("opendir [");
    // The event carries the library's own code, while the log line keeps the system's errno, where
    // 13 is EACCES on Linux.
    if (l == nullptr || l->level != LOG2_ERR || l->text.find("eno=13 err: ") == std::string::npos) return 2;
    return 0;
  });
  EXPECT_EQ(r, 0);
}

TEST_F(LsdirTest, MissingRoot) {
  // The root here is the parent of the path that is walked, which is why the events read
  // "./missing".
  recorder r{root_, {}, {}};
  std::string missing = path("missing");
  os_lsdir_iterative_sort(missing.c_str(), 0, &recorder::cb, &r);
  // "enter" is sent before the open is tried, so even a missing root produces it, and "done" still
  // closes the walk.
  EXPECT_EQ(r.events, (std::vector<std::string>{"enter ./missing", "fail ./missing " + std::to_string(VERR_FILE_NOT_FOUND),
                                                "done 0"}));
}

TEST_F(LsdirTest, WalkFlagsReachTheRecords) {
  make_dir("d");
  make_dir("d/e");
  auto events = walk(OS_LS_SUBDIR);
  // Index 0 is "enter .", so the first entry is at index 1.
  EXPECT_EQ(events[1], "entry ./d " + std::to_string(OS_TYPE_DIR | OS_TYPE_F_SUBDIR));
}

}  // namespace
