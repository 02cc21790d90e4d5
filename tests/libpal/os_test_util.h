// Test helpers for the directory and metadata tests: a temporary directory
// that is removed afterwards, small file makers, a log capture and a way to
// run a piece of code as an unprivileged user in a child process.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log2.h"

inline constexpr uid_t kNobody = 65534;

// A fresh directory below /tmp, world-traversable so that an unprivileged
// child can reach what a test prepares; removed with everything below it.
class os_tmp_dir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/os_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // rm copes with trees deeper than a path buffer; the code under test is
    // not used to clean up after itself.
    std::string cmd = "chmod -R u+rwx '" + root_ + "' 2>/dev/null; rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  void make_dir(const std::string& rel, mode_t mode = 0755) const {
    ASSERT_EQ(mkdir(path(rel).c_str(), mode), 0) << rel;
  }
  void make_file(const std::string& rel, const std::string& content = "x") const {
    int fd = open(path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  void make_link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(symlink(target.c_str(), path(rel).c_str()), 0) << rel;
  }

  std::string root_;
};

// Runs `fn` in a forked child that has become uid/gid 65534; gives the
// child's result (fn's return value, or -100 when the switch failed).
inline int run_as_nobody(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(156);
    _exit(fn() & 0xff);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return -101;
  int code = WEXITSTATUS(status);
  return code == 156 ? -100 : static_cast<int8_t>(code);
}

// Captures the lines logged through the default context while alive.
class os_log_capture {
 public:
  struct line {
    uint32_t level;
    std::string func;
    std::string text;
  };
  os_log_capture() {
    lines().clear();
    log2_set_redirect(nullptr, &os_log_capture::on_line);
  }
  ~os_log_capture() { log2_set_redirect(nullptr, nullptr); }
  os_log_capture(const os_log_capture&) = delete;
  os_log_capture& operator=(const os_log_capture&) = delete;

  const std::vector<line>& all() const { return lines(); }
  // The first line containing `text`, or null.
  const line* find(const std::string& text) const {
    for (const line& l : lines())
      if (l.text.find(text) != std::string::npos) return &l;
    return nullptr;
  }

 private:
  static std::vector<line>& lines() {
    static std::vector<line> v;
    return v;
  }
  static void on_line(uint32_t level, const char*, const char*, int, const char* func, int, const char* fmt,
                      va_list ap) {
    char buf[8192];
    vsnprintf(buf, sizeof buf, fmt, ap);
    lines().push_back({level & 0xff, func ? func : "", buf});
  }
};
