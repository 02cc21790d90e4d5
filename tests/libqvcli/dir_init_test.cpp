// Resolving the profile files along the search path: QV_ENV_CONF_DIR, then
// $XDG_CONFIG_HOME/zidi (or ~/.config/zidi), /etc/zidi and the executable's
// directory, never the working directory; the proxy profiles where
// QV_PROXY_FILE says, else on the same path. The choice is process-wide and
// made once, so every scenario runs in a child process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "libpal/env/exe_path.h"
#include "libqvcli/conf_client.h"
#include "qvcli_test_util.h"

using qvcli_test::TempDir;

namespace {

// Runs `body` in a child; the child's exit status is 0 when every check
// held, else the number of the failed check.
int in_child(const std::function<int()>& body) {
  // The child inherits a copy of any stdio output still in the buffers, so flushing first leaves
  // nothing that both processes could print.
  fflush(nullptr);
  pid_t pid = fork();
  // _exit skips static destructors, atexit handlers and the unwinding of the test, so the child
  // never tears down the fixture whose directories the parent still uses. The status keeps only
  // the low 8 bits, hence the small check numbers.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal yields 100, which no body returns, so a crash cannot pass for a
  // failed check.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Callers append a file name directly, so they rely on the returned directory ending in a
// separator.
std::string exe_dir() {
  std::string exe;
  // EXPECT is needed here because the ASSERT macros work only in functions returning void.
  EXPECT_EQ(os_exe_get_name(&exe), 0);
  return os_exe_dir_of(exe);
}

class DirInit : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.write("qv_client.ini", "[conf]\n");
    cwd_.write("qv_client.ini", "[conf]\n");
    std::filesystem::create_directories(xdg_.file("zidi"));
    xdg_.write("zidi/qv_client.ini", "[conf]\n");
    std::filesystem::create_directories(home_.file(".config/zidi"));
    home_.write(".config/zidi/qv_client.ini", "[conf]\n");
    if (access("/etc/zidi/qv_client.ini", F_OK) == 0) GTEST_SKIP() << "this machine has /etc/zidi/qv_client.ini";
  }
  // The child's environment: no variable of the path but HOME, which
  // names an empty directory unless the case says otherwise.
  void clean_env() const {
    unsetenv("QV_ENV_CONF_DIR");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("QV_PROXY_FILE");
    setenv("HOME", none_.path().c_str(), 1);
  }
  TempDir env_, cwd_, xdg_, home_, none_;
};

TEST_F(DirInit, EnvironmentDirectoryComesFirst) {
  EXPECT_EQ(in_child([&] {
              clean_env();
              setenv("QV_ENV_CONF_DIR", env_.path().c_str(), 1);
              setenv("XDG_CONFIG_HOME", xdg_.path().c_str(), 1);
              if (chdir(cwd_.path().c_str()) != 0) return 1;
              if (conf_client_dir_init() != 0) return 2;
              if (conf_client_file() != env_.file("qv_client.ini")) return 3;
              // No proxy file anywhere: the one beside the client profiles.
              if (std::string(getenv("QV_PROXY_FILE")) != env_.file("qv_proxy.ini")) return 4;
              // Resolved once: a later call keeps the choice.
              unsetenv("QV_ENV_CONF_DIR");
              if (conf_client_dir_init() != 0 || conf_client_file() != env_.file("qv_client.ini")) return 5;
              return 0;
            }),
            0);
}

// Then the user's configuration directory: XDG_CONFIG_HOME's, else HOME's.
TEST_F(DirInit, UserConfigurationDirectoryNext) {
  EXPECT_EQ(in_child([&] {
              clean_env();
              setenv("QV_ENV_CONF_DIR", none_.path().c_str(), 1);
              setenv("XDG_CONFIG_HOME", xdg_.path().c_str(), 1);
              setenv("HOME", home_.path().c_str(), 1);
              if (conf_client_dir_init() != 0) return 2;
              return conf_client_file() == xdg_.file("zidi/qv_client.ini") ? 0 : 3;
            }),
            0);
  EXPECT_EQ(in_child([&] {
              clean_env();
              setenv("XDG_CONFIG_HOME", "", 1);
              setenv("HOME", home_.path().c_str(), 1);
              if (conf_client_dir_init() != 0) return 2;
              return conf_client_file() == home_.file(".config/zidi/qv_client.ini") ? 0 : 3;
            }),
            0);
}

// A profile file in whatever directory zidi happens to run in could send
// its connections elsewhere: the working directory is not on the path.
TEST_F(DirInit, WorkingDirectoryIsNotSearched) {
  EXPECT_EQ(in_child([&] {
              clean_env();
              setenv("QV_ENV_CONF_DIR", none_.path().c_str(), 1);
              if (chdir(cwd_.path().c_str()) != 0) return 1;
              if (conf_client_dir_init() != -1) return 2;
              return conf_client_file().empty() ? 0 : 3;
            }),
            0);
}

// The proxy profiles: QV_ENV_CONF_DIR's, else the file QV_PROXY_FILE names,
// else the first qv_proxy.ini on the path, wherever the client profiles are.
TEST_F(DirInit, ProxyFileFromTheVariableOrThePath) {
  xdg_.write("zidi/qv_proxy.ini", "[p]\n");
  EXPECT_EQ(in_child([&] {
              clean_env();
              setenv("QV_ENV_CONF_DIR", env_.path().c_str(), 1);
              setenv("XDG_CONFIG_HOME", xdg_.path().c_str(), 1);
              setenv("QV_PROXY_FILE", "/srv/own/proxies.ini", 1);
              if (conf_client_dir_init() != 0) return 2;
              if (std::string(getenv("QV_PROXY_FILE")) != "/srv/own/proxies.ini") return 3;
              return conf_client_proxy_file() == "/srv/own/proxies.ini" ? 0 : 4;
            }),
            0);
  EXPECT_EQ(in_child([&] {
              clean_env();
              setenv("QV_ENV_CONF_DIR", env_.path().c_str(), 1);
              setenv("XDG_CONFIG_HOME", xdg_.path().c_str(), 1);
              if (conf_client_dir_init() != 0) return 2;
              if (conf_client_file() != env_.file("qv_client.ini")) return 3;
              return std::string(getenv("QV_PROXY_FILE")) == xdg_.file("zidi/qv_proxy.ini") ? 0 : 4;
            }),
            0);
  // One in QV_ENV_CONF_DIR comes before the variable.
  env_.write("qv_proxy.ini", "[p]\n");
  EXPECT_EQ(in_child([&] {
              clean_env();
              setenv("QV_ENV_CONF_DIR", env_.path().c_str(), 1);
              setenv("QV_PROXY_FILE", "/srv/own/proxies.ini", 1);
              if (conf_client_dir_init() != 0) return 2;
              return std::string(getenv("QV_PROXY_FILE")) == env_.file("qv_proxy.ini") ? 0 : 3;
            }),
            0);
}

TEST_F(DirInit, ExecutableDirectoryLastThenNothing) {
  std::string dir = exe_dir();
  ASSERT_FALSE(dir.empty());
  std::string beside = dir + "qv_client.ini";
  ASSERT_NE(access(beside.c_str(), F_OK), 0) << "stray " << beside;
  EXPECT_EQ(in_child([&] {
              clean_env();
              setenv("QV_ENV_CONF_DIR", none_.path().c_str(), 1);
              if (chdir(none_.path().c_str()) != 0) return 1;
              if (conf_client_dir_init() != -1) return 2;
              if (!conf_client_file().empty() || !conf_client_proxy_file().empty()) return 3;
              return 0;
            }),
            0);
  {
    std::ofstream(beside) << "[conf]\n";
    chmod(beside.c_str(), 0600);
  }
  int rc = in_child([&] {
    clean_env();
    setenv("QV_ENV_CONF_DIR", none_.path().c_str(), 1);
    if (chdir(none_.path().c_str()) != 0) return 1;
    if (conf_client_dir_init() != 0) return 2;
    return conf_client_file() == beside ? 0 : 3;
  });
  unlink(beside.c_str());
  EXPECT_EQ(rc, 0);
}

}  // namespace
