// Resolving the profile directory: QV_ENV_CONF_DIR, then the working
// directory, then the executable's directory. The choice is process-wide
// and made once, so every scenario runs in a child process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// env_ and cwd_ each hold a profile while none_ stays empty, so the path that comes back tells
// which candidate directory was chosen.
class DirInit : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.write("qv_client.ini", "[conf]\n");
    cwd_.write("qv_client.ini", "[conf]\n");
  }
  TempDir env_, cwd_, none_;
};

TEST_F(DirInit, EnvironmentDirectoryComesFirst) {
  EXPECT_EQ(in_child([&] {
              setenv("QV_ENV_CONF_DIR", env_.path().c_str(), 1);
              if (chdir(cwd_.path().c_str()) != 0) return 1;
              if (conf_client_dir_init() != 0) return 2;
              if (conf_client_file() != env_.file("qv_client.ini")) return 3;
              // The init call also exports the proxy file's path, built from the same directory;
              // the fixture creates no qv_proxy.ini, so the path is set without that file
              // existing.
              if (std::string(getenv("QV_PROXY_FILE")) != env_.file("qv_proxy.ini")) return 4;
              // Resolved once: a later call keeps the choice.
              unsetenv("QV_ENV_CONF_DIR");
              // With the variable gone, a fresh search would settle on cwd_, which has a profile
              // too, so keeping the env_ path shows that no second search took place.
              if (conf_client_dir_init() != 0 || conf_client_file() != env_.file("qv_client.ini")) return 5;
              return 0;
            }),
            0);
}

TEST_F(DirInit, WorkingDirectoryWhenTheEnvironmentDirectoryHasNoFile) {
  EXPECT_EQ(in_child([&] {
              setenv("QV_ENV_CONF_DIR", none_.path().c_str(), 1);
              if (chdir(cwd_.path().c_str()) != 0) return 1;
              if (conf_client_dir_init() != 0) return 2;
              return conf_client_file() == cwd_.file("qv_client.ini") ? 0 : 3;
            }),
            0);
  // The choice made in the first child ended with that process, so this one again starts
  // unresolved.
  EXPECT_EQ(in_child([&] {
              setenv("QV_ENV_CONF_DIR", "", 1);
              if (chdir(cwd_.path().c_str()) != 0) return 1;
              if (conf_client_dir_init() != 0) return 2;
              return conf_client_file() == cwd_.file("qv_client.ini") ? 0 : 3;
            }),
            0);
}

TEST_F(DirInit, ExecutableDirectoryLastThenNothing) {
  std::string dir = exe_dir();
  ASSERT_FALSE(dir.empty());
  std::string beside = dir + "qv_client.ini";
  // The first child expects to find no profile, and the test later creates and removes this very
  // file, so it stops here if one is already present.
  ASSERT_NE(access(beside.c_str(), F_OK), 0) << "stray " << beside;
  EXPECT_EQ(in_child([&] {
              setenv("QV_ENV_CONF_DIR", none_.path().c_str(), 1);
              if (chdir(none_.path().c_str()) != 0) return 1;
              if (conf_client_dir_init() != -1) return 2;
              if (!conf_client_file().empty() || !conf_client_proxy_file().empty()) return 3;
              return 0;
            }),
            0);
  {
    // The temporary stream is destroyed at the end of this statement, so the content is written
    // and closed before the child looks for it.
    std::ofstream(beside) << "[conf]\n";
    chmod(beside.c_str(), 0600);
  }
  // The status is kept in rc so that the file is removed before the check, whatever the child
  // reported.
  int rc = in_child([&] {
    setenv("QV_ENV_CONF_DIR", none_.path().c_str(), 1);
    if (chdir(none_.path().c_str()) != 0) return 1;
    if (conf_client_dir_init() != 0) return 2;
    return conf_client_file() == beside ? 0 : 3;
  });
  unlink(beside.c_str());
  EXPECT_EQ(rc, 0);
}

}  // namespace
