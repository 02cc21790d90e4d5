// A root vozo never lets a client plant a program that runs with someone
// else's rights: set-user-ID and set-group-ID bits (and sticky on files)
// that a push asks for are dropped, through batches, closes with metadata
// and metadata-only updates alike, unless the daemon runs with
// allow_setid=1.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;

unsigned perms(const fs::path& p) {
  struct stat sb {};
  return lstat(p.c_str(), &sb) == 0 ? sb.st_mode & 07777 : ~0u;
}

struct Entry {
  const char* name;
  bool dir;
  size_t size;     // files: above half of bs=64k goes block by block
  unsigned mode;   // asked for
  unsigned strip;  // what a default daemon keeps
};

constexpr Entry kEntries[] = {
    {"small_suid", false, 100, 04755, 0755},
    {"big_sgid", false, 200000, 02755, 0755},
    {"sticky_file", false, 10, 01644, 0644},
    {"shared_dir", true, 0, 02775, 0775},
    {"tmp_dir", true, 0, 01777, 01777},  // sticky on a directory only guards removals
};

void make_source(const fs::path& src) {
  fs::create_directories(src);
  for (const Entry& e : kEntries) {
    const fs::path p = src / e.name;
    if (e.dir) {
      fs::create_directories(p);
    } else {
      std::ofstream(p) << pattern(e.size, 3);
    }
    chmod(p.c_str(), e.mode);
  }
}

TEST(SetId, ADefaultDaemonDropsSetIdBitsAClientSets) {
  TempDir tmp;
  const fs::path base = tmp.path();
  make_source(base / "src");
  std::ofstream(base / "users.ini") << "[" << kUser << "]\npasswd=" << kPass << "\n";
  chmod((base / "users.ini").c_str(), 0600);
  fs::create_directories(base / "strict");
  fs::create_directories(base / "loose");
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allow_setid=1" : "default");
    const fs::path root = base / (allow ? "loose" : "strict");
    Vozo v({"root=" + root.string(), "users=" + (base / "users.ini").string(), "login_delay_ms=0",
            std::string("allow_setid=") + (allow ? "1" : "0")});
    const std::string url = std::string("qvp://") + kUser + ":" + kPass + "@127.0.0.1:" + std::to_string(v.port());
    Result r = zidi({"mode=cp", "bs=64k", "if=" + (base / "src").string(), "of=" + url + "/dst"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const Entry& e : kEntries) {
      SCOPED_TRACE(e.name);
      EXPECT_EQ(perms(root / "dst" / e.name), allow ? e.mode : e.strip);
    }
    // A mode-only change of a file already there goes by itself.
    chmod((base / "src" / "sticky_file").c_str(), 04711);
    r = zidi({"mode=sync", "bs=64k", "if=" + (base / "src").string(), "of=" + url + "/dst"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(perms(root / "dst" / "sticky_file"), allow ? 04711u : 0711u);
    chmod((base / "src" / "sticky_file").c_str(), 01644);
  }
}

}  // namespace
