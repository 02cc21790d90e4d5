// End to end: POSIX ACLs with flag=acl and file capabilities with
// flag=xattr as root, in every direction (local, or served by a daemon on
// either side). A copy and a sync bring access and default ACLs (of the
// root too) and a capability; a directory's default ACL is not spread over
// entries whose sources lack it; a sync fixes an ACL or a capability
// changed alone, removes an ACL the source dropped, and gives a rewritten
// file its capability again; a second sync finds nothing. The values are
// read here with the system's calls, and rsync -aniHAXc (ACLs and
// attributes compared) must find nothing to do. A side that cannot keep
// them (a daemon that is not root, a file system without ACLs) makes the
// run end with warnings.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_tree.h"
#include "e2e_util.h"
#include "vozo_util.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAccess = "system.posix_acl_access";
constexpr const char* kDefault = "system.posix_acl_default";
constexpr const char* kCap = "security.capability";

// ACL entries in the kernel's binary form.
enum : uint16_t { kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20 };
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

std::string acl_blob(const std::vector<AclEntry>& entries) {
  std::string b;
  auto put = [&b](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return b;
}

constexpr uint32_t kNone = 0xffffffffu;

// A named user's access ACL of a file (mode bits follow it).
std::string user_acl(uint32_t uid, uint16_t perm) {
  return acl_blob({{kUserObj, 6, kNone}, {kUser, perm, uid}, {kGroupObj, 4, kNone}, {kMask, 6, kNone},
                   {kOther, 4, kNone}});
}

// A directory's ACL with a named group, as an access or a default ACL.
std::string group_acl(uint32_t gid, uint16_t perm) {
  return acl_blob({{kUserObj, 7, kNone}, {kGroupObj, 5, kNone}, {kGroup, perm, gid}, {kMask, 7, kNone},
                   {kOther, 5, kNone}});
}

// A file capability (revision 2, effective) holding the one capability `cap`.
std::string capability(int cap) {
  std::string b;
  auto put = [&b](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(0x02000001);
  put(1u << cap);
  put(0);
  put(0);
  put(0);
  return b;
}

void set_x(const fs::path& p, const char* name, const std::string& v) {
  ASSERT_EQ(lsetxattr(p.c_str(), name, v.data(), v.size(), 0), 0) << p << " " << name;
}

void remove_x(const fs::path& p, const char* name) { ASSERT_EQ(lremovexattr(p.c_str(), name), 0) << p << " " << name; }

// Every ACL and capability of the tree `root`, "path name" → value.
std::map<std::string, std::string> acls_and_caps(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::vector<fs::path> paths{root};
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_symlink()) paths.push_back(e.path());
  }
  for (const fs::path& p : paths) {
    for (const char* name : {kAccess, kDefault, kCap}) {
      char value[1024];
      const ssize_t n = lgetxattr(p.c_str(), name, value, sizeof value);
      if (n >= 0) out[fs::relative(p, root).string() + " " + name] = std::string(value, static_cast<size_t>(n));
    }
  }
  return out;
}

std::string rsync_differences(const fs::path& a, const fs::path& b) {
  e2e::Result r = e2e::run_bin("/usr/bin/rsync", {"-aniHAXc", "--delete", a.string() + "/", b.string() + "/"});
  return r.status == 0 ? r.out : "rsync failed: " + r.err;
}

// Probed with a default ACL, which leaves the directory's mode alone.
bool acls_supported(const fs::path& dir) {
  const std::string probe = group_acl(65534, 7);
  if (lsetxattr(dir.c_str(), kDefault, probe.data(), probe.size(), 0) != 0) return false;
  lremovexattr(dir.c_str(), kDefault);
  return true;
}

// The source tree: a file with a named user, a directory with a default
// ACL whose entries inherited it (one of them had it taken away), a
// directory with an access ACL only, the root's own ACL, and a program
// with a capability.
void make_tree(const fs::path& src) {
  fs::create_directories(src / "shared");
  fs::create_directories(src / "plain_acl");
  e2e::write_file((src / "f").string(), "file");
  e2e::write_file((src / "prog").string(), "#!/bin/true\n");
  ASSERT_EQ(chmod((src / "prog").c_str(), 0755), 0);
  set_x(src / "f", kAccess, user_acl(65534, 6));
  set_x(src / "shared", kDefault, group_acl(65534, 7));
  // Made beneath the default ACL: they inherit it, as anything the run
  // makes there would.
  fs::create_directories(src / "shared" / "inherits");
  fs::create_directories(src / "shared" / "bare_dir");
  e2e::write_file((src / "shared" / "inherited").string(), "i");
  e2e::write_file((src / "shared" / "bare").string(), "b");
  remove_x(src / "shared" / "bare", kAccess);
  remove_x(src / "shared" / "bare_dir", kAccess);
  remove_x(src / "shared" / "bare_dir", kDefault);
  set_x(src / "plain_acl", kAccess, group_acl(65534, 1));
  set_x(src, kAccess, group_acl(65534, 4));
  set_x(src / "prog", kCap, capability(13));
}

struct Direction {
  const char* name;
  bool remote_src;
  bool remote_dst;
};

constexpr Direction kDirections[] = {
    {"local to local", false, false},
    {"local to remote", false, true},
    {"remote to local", true, false},
    {"remote to remote", true, true},
};

TEST(AclE2E, AclsAndCapabilitiesTravelInEveryDirection) {
  if (geteuid() != 0) GTEST_SKIP() << "capabilities need root";
  e2e::TempDir tmp;
  if (!acls_supported(tmp.path())) GTEST_SKIP() << "no ACLs here";
  const std::string users = tmp.write("users.ini", "[alice]\npasswd=pw\n", 0600);
  e2e::Served a(tmp.path() + "/a", users);
  e2e::Served b(tmp.path() + "/b", users);
  int n = 0;
  for (const Direction& d : kDirections) {
    for (const char* first : {"cp", "sync"}) {
      SCOPED_TRACE(std::string(d.name) + ", first mode=" + first);
      const std::string id = std::to_string(n++);
      const fs::path src = (d.remote_src ? a.root : tmp.path()) + "/src" + id;
      const fs::path dst = (d.remote_dst ? b.root : tmp.path()) + "/dst" + id;
      const std::string from = d.remote_src ? a.url("/src" + id) : src.string();
      const std::string to = d.remote_dst ? b.url("/dst" + id) : dst.string();
      auto run = [&](const std::string& mode, const std::string& more = "") {
        return e2e::run_zidi({"mode=" + mode, "if=" + from, "of=" + to, "flag=acl,xattr" + more});
      };
      make_tree(src);
      e2e::Result r = run(first);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(acls_and_caps(dst), acls_and_caps(src));
      EXPECT_EQ(acls_and_caps(dst).count("shared/bare " + std::string(kAccess)), 0u) << "inherited ACL kept";
      EXPECT_EQ(acls_and_caps(dst).count("prog " + std::string(kCap)), 1u);
      EXPECT_EQ(rsync_differences(src, dst), "");

      // Changed alone, same length; removed; a rewritten program with the
      // same capability (writing drops it: it is set again).
      set_x(src / "f", kAccess, user_acl(65534, 4));
      remove_x(src / "plain_acl", kAccess);
      ASSERT_EQ(chmod((src / "plain_acl").c_str(), 0755), 0);
      set_x(src / "shared", kDefault, group_acl(65534, 5));
      e2e::write_file((src / "prog").string(), "#!/bin/true\n# longer\n");
      set_x(src / "prog", kCap, capability(13));
      r = run("sync", ",file_ops");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(acls_and_caps(dst), acls_and_caps(src));
      EXPECT_EQ(acls_and_caps(dst).count("prog " + std::string(kCap)), 1u) << "the rewritten file lost it";
      EXPECT_EQ(rsync_differences(src, dst), "");

      // A capability changed alone, same length.
      set_x(src / "prog", kCap, capability(12));
      r = run("sync");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(acls_and_caps(dst), acls_and_caps(src));

      // A new owner alone: giving it to the copy drops its capability.
      ASSERT_EQ(lchown((src / "prog").c_str(), 65534, 65534), 0);
      set_x(src / "prog", kCap, capability(12));
      r = run("sync");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(acls_and_caps(dst), acls_and_caps(src));
      EXPECT_EQ(rsync_differences(src, dst), "");

      r = run("sync", ",file_ops");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "") << "a second sync found work";
    }
  }
}

// Without flag=acl no ACL is copied; without root no capability either.
TEST(AclE2E, WithoutTheFlagsTheyStayBehind) {
  e2e::TempDir tmp;
  if (!acls_supported(tmp.path())) GTEST_SKIP() << "no ACLs here";
  const fs::path src = fs::path(tmp.path()) / "src";
  make_tree(src);
  e2e::Result r = e2e::run_zidi({"mode=cp", "if=" + src.string(), "of=" + tmp.path() + "/plain", "flag=xattr"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [key, value] : acls_and_caps(fs::path(tmp.path()) / "plain")) {
    EXPECT_EQ(key.find("posix_acl_access"), std::string::npos) << key;
  }

  // An unprivileged run with attributes leaves the privileged ones alone.
  const fs::path own = fs::path(tmp.path()) / "own";
  fs::create_directories(own / "src");
  e2e::write_file((own / "src" / "prog").string(), "x");
  set_x(own / "src" / "prog", kCap, capability(13));
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown((own / "src").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown((own / "src" / "prog").c_str(), 65534, 65534), 0);
  set_x(own / "src" / "prog", kCap, capability(13));  // the new owner dropped it
  r = e2e::run_bin("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", e2e::default_zidi().bin(),
                                        "mode=cp", "flag=xattr", "if=" + (own / "src").string(),
                                        "of=" + (own / "dst").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(acls_and_caps(own / "dst").empty());
}

// A daemon that is not root as the destination: the ACLs of the files it
// writes are kept, a capability is refused, and the run says so.
TEST(AclE2E, ANonRootDaemonCannotKeepACapabilityAndTheRunWarns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  e2e::TempDir tmp;
  if (!acls_supported(tmp.path())) GTEST_SKIP() << "no ACLs here";
  const fs::path served = fs::path(tmp.path()) / "served";
  fs::create_directories(served);
  ASSERT_EQ(chown(served.c_str(), 65534, 65534), 0);
  const std::string users = tmp.write("users.ini", "[alice]\npasswd=pw\n", 0600);
  ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
  e2e::Child daemon("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", VOZO_BIN,
                                         "listen=127.0.0.1", "port=0", "root=" + served.string(), "users=" + users,
                                         "login_delay_ms=0"});
  while (daemon.result().out.find('\n') == std::string::npos) {
    if (!daemon.read_until(daemon.result().out.size() + 1, e2e::kTimeoutMs)) break;
  }
  const std::string& line = daemon.result().out;
  const size_t colon = line.rfind(':', line.find('\n'));
  ASSERT_NE(colon, std::string::npos) << line << daemon.result().err;
  const std::string url = "qvp://alice:pw@127.0.0.1:" + line.substr(colon + 1, line.find('\n') - colon - 1) + "/dst";

  const fs::path src = fs::path(tmp.path()) / "src";
  make_tree(src);
  e2e::Result r = e2e::run_zidi({"mode=sync", "if=" + src.string(), "of=" + url, "flag=acl,xattr,counters"});
  EXPECT_EQ(r.status, 2) << r.err;  // completed with warnings
  EXPECT_NE(r.err.find("o_stream_xattr_fail_count=1"), std::string::npos) << r.err;
  const auto kept = acls_and_caps(served / "dst");
  EXPECT_EQ(kept.count("prog " + std::string(kCap)), 0u);
  EXPECT_EQ(kept.at("f " + std::string(kAccess)), user_acl(65534, 6));
  daemon.signal(SIGTERM);
  daemon.finish();
}

// A local destination on a file system without ACLs (ramfs): every ACL
// counts as failed and the run ends with warnings.
TEST(AclE2E, ADestinationWithoutAclsMakesTheRunWarn) {
  e2e::TempDir tmp;
  if (!acls_supported(tmp.path())) GTEST_SKIP() << "no ACLs here";
  const fs::path mnt = fs::path(tmp.path()) / "ramfs";
  fs::create_directories(mnt);
  if (mount("none", mnt.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount ramfs here";
  struct unmount {
    fs::path at;
    ~unmount() { umount(at.c_str()); }
  } unmount_at_end{mnt};
  const fs::path src = fs::path(tmp.path()) / "src";
  fs::create_directories(src);
  e2e::write_file((src / "f").string(), "file");
  set_x(src / "f", kAccess, user_acl(65534, 6));
  e2e::Result r = e2e::run_zidi({"mode=cp", "if=" + src.string(), "of=" + (mnt / "dst").string(), "flag=acl,counters"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("o_acl_fail_count=1"), std::string::npos) << r.err;
  EXPECT_EQ(e2e::read_file((mnt / "dst" / "f").string()), "file");
}

}  // namespace
