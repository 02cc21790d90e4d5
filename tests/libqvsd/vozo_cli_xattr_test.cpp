// The attribute list of a path through the stat by path: a real vozo gives
// it for the served root and for any path beneath it (an empty list is an
// answer too), keeps a final link unfollowed and the path confined, and a
// plain stat still gets the line of 19 fields; the in-test server, like an
// older daemon, ignores the flag, which the client reports as "not
// supported" rather than as "no attributes".
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/temp_dir.h"
#include "libpal/err/verr.h"
#include "libqvsd/vozo_cli_stat.h"
#include "test_server.h"
#include "vozo_real.h"

namespace {

namespace fs = std::filesystem;

void set_attr(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0) << path;
}

TEST(VozoCliXattr, ARealDaemonListsTheAttributesOfAnyPathBeneathItsRoot) {
  temp_dir top;
  temp_dir outside;
  if (lsetxattr(top.path().c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  lremovexattr(top.path().c_str(), "user.probe");
  set_attr(top.path(), "r", "root");
  fs::create_directories(top.file("d"));
  set_attr(top.file("d"), "long", std::string(300, 'v'));
  top.write("plain", "x", 0644);
  set_attr(outside.path(), "secret", "s");
  fs::create_symlink(outside.path(), top.file("out"));
  vozo_real srv(top.path());
  ASSERT_NE(srv.cli, nullptr);

  struct Case {
    const char* path;
    std::string list;
  };
  const Case cases[] = {
      {"/", "r\tX\t4\n"},
      {"/d", "long\tX\t300\n"},
      {"/d/", "long\tX\t300\n"},
      {"/plain", ""},
      {"/out", ""},  // the link itself, not the directory it leads to
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string list = "left over";
    ASSERT_EQ(vozo_cli_xattr_info(srv.cli.get(), c.path, &list), 0) << srv.cli->err.msg;
    EXPECT_EQ(list, c.list);
  }

  std::string list;
  EXPECT_EQ(vozo_cli_xattr_info(srv.cli.get(), "/../" + fs::path(outside.path()).filename().string(), &list), -1);
  EXPECT_EQ(srv.cli->err.code, VERR_ACCESS_DENIED);
  EXPECT_EQ(vozo_cli_xattr_info(srv.cli.get(), "/missing", &list), -1);
  EXPECT_NE(srv.cli->err.code, VERR_NOT_SUPPORTED);

  // Without the flag the stat carries no list.
  os_dirent d;
  ASSERT_EQ(vozo_cli_stat(srv.cli.get(), "/", 0, &d), 0);
  EXPECT_EQ(d.xattr, "");
  ASSERT_EQ(vozo_cli_stat(srv.cli.get(), "/", OS_LS_XATTR, &d), 0);
  EXPECT_EQ(d.xattr, "r\tX\t4\n");
}

TEST(VozoCliXattr, AServerThatIgnoresTheFlagIsNotTakenForOneWithoutAttributes) {
  test_server s;
  s.start();
  errp e;
  auto c = vozo_cli_connect(s.url().c_str(), &e);
  ASSERT_NE(c, nullptr) << e.msg;
  std::string list = "kept";
  EXPECT_EQ(vozo_cli_xattr_info(c.get(), "/", &list), -1);
  EXPECT_EQ(c->err.code, VERR_NOT_SUPPORTED);
  EXPECT_EQ(list, "kept");
  EXPECT_EQ(s.texts.back(), "/\t4");
}

}  // namespace
