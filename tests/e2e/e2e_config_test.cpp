// End to end: where zidi finds zidi.ini (QV_ENV_CONF_DIR, then the user's
// configuration directory, before the one beside the executable), a log
// file that cannot be opened said on the console, and level= and
// flag=debug showing the log on the console without any zidi.ini setting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_tree.h"
#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;
using e2e::Result;

struct ConfigE2E : ::testing::Test {
  e2e::TempDir tmp;
  fs::path src = fs::path(tmp.path()) / "src";
  void SetUp() override {
    fs::create_directories(src);
    std::ofstream(src / "f", std::ios::binary) << std::string(300000, 'x');
  }
  void ini(const fs::path& dir, const std::string& text) const {
    fs::create_directories(dir);
    std::ofstream(dir / "zidi.ini") << text;
  }
  // zidi (with an empty [log] beside it) under `env`, HOME an empty
  // directory so the machine's own configuration stays out.
  Result zidi(std::vector<std::string> env, const std::vector<std::string>& args) const {
    env.insert(env.begin(), "HOME=" + tmp.path() + "/home");
    env.insert(env.begin(), "-u");
    env.insert(env.begin() + 1, "XDG_CONFIG_HOME");
    env.push_back(e2e::default_zidi().bin());
    env.insert(env.end(), args.begin(), args.end());
    return e2e::run_bin("/usr/bin/env", env);
  }
};

TEST_F(ConfigE2E, SearchOrderAndAnUnopenableLogFile) {
  const fs::path xdg = fs::path(tmp.path()) / "xdg";
  const fs::path mine = fs::path(tmp.path()) / "mine";
  ini(xdg / "zidi", "[log]\nfile=/etc/passwd/zidi.log\n");
  const std::vector<std::string> ls{"mode=ls", "olist=none", "if=" + src.string()};
  // The user's directory comes before the file beside the executable.
  Result r = zidi({"XDG_CONFIG_HOME=" + xdg.string()}, ls);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "error: log file /etc/passwd/zidi.log cannot be opened: Not a directory\n");
  // ~/.config/zidi without XDG_CONFIG_HOME.
  ini(fs::path(tmp.path()) / "home/.config/zidi", "[log]\nfile=/etc/passwd/home.log\n");
  r = zidi({}, ls);
  EXPECT_NE(r.err.find("error: log file /etc/passwd/home.log cannot be opened"), std::string::npos) << r.err;
  // QV_ENV_CONF_DIR before both.
  ini(mine, "[log]\nfile=" + (mine / "run.log").string() + "\n");
  r = zidi({"XDG_CONFIG_HOME=" + xdg.string(), "QV_ENV_CONF_DIR=" + mine.string()}, ls);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::ifstream log(mine / "run.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("cmd=["), std::string::npos) << text;
}

TEST_F(ConfigE2E, LevelAndDebugShowTheLogOnTheConsole) {
  const std::string dst = tmp.path() + "/dst";
  struct Case {
    std::vector<std::string> args;
    std::string expect;  // "": standard error stays empty
  };
  const std::vector<Case> cases{
      {{}, ""},
      {{"level=warn"}, ""},
      {{"level=dbg"}, "libcdir_open(): ==>"},
      {{"flag=debug"}, "[" + dst + "/f] 293.0K in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "none" : c.args[0]);
    fs::remove_all(dst);
    std::vector<std::string> args{"mode=cp", "if=" + src.string(), "of=" + dst};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = zidi({}, args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.expect.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    }
  }
  // flag=debug alone shows its lines, not the whole debug log.
  fs::remove_all(dst);
  Result r = zidi({}, {"mode=cp", "if=" + src.string(), "of=" + dst, "flag=debug"});
  EXPECT_EQ(r.err.find("libcdir_open()"), std::string::npos) << r.err;
}

// Console log lines are coloured by level unless NO_COLOR is set (a
// service's standard error goes to a journal).
TEST_F(ConfigE2E, NoColorKeepsTheConsoleLogPlain) {
  const std::vector<std::string> ls{"mode=ls", "olist=none", "level=dbg", "if=" + src.string()};
  Result coloured = zidi({}, ls);
  EXPECT_NE(coloured.err.find("\033[36m"), std::string::npos) << coloured.err;
  Result plain = zidi({"NO_COLOR=1"}, ls);
  EXPECT_NE(plain.err.find("libcdir_open(): ==>"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find('\033'), std::string::npos) << plain.err;
}

}  // namespace
