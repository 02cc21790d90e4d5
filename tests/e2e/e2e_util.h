// Helpers of the end-to-end tests: a private copy of the zidi binary (with
// or without a "zidi.ini" beside it), and starting a program with pipes on
// its standard output and error, reading both, signalling it and collecting
// its exit status with a bounded wait.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when it did not exit normally
};

// Longest time a run may take before the test kills it.
inline constexpr int kTimeoutMs = 20000;

// A copy of the zidi binary in a fresh temporary directory, so that the
// test decides what "zidi.ini" beside the executable says (or that there is
// none). Removed with the directory at the end.
class ZidiCopy {
 public:
  explicit ZidiCopy(const char* ini_text) {
    char tmpl[] = "/tmp/zidi_e2e_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    bin_ = dir_ / "zidi";
    fs::copy_file(ZIDI_BIN, bin_);
    if (ini_text != nullptr) std::ofstream(dir_ / "zidi.ini") << ini_text;
  }
  ~ZidiCopy() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ZidiCopy(const ZidiCopy&) = delete;
  ZidiCopy& operator=(const ZidiCopy&) = delete;

  const fs::path& dir() const { return dir_; }
  std::string bin() const { return bin_.string(); }

 private:
  fs::path dir_;
  fs::path bin_;
};

// The binary most tests run: an empty "log" section beside it.
inline const ZidiCopy& default_zidi() {
  static const ZidiCopy copy("[log]\n");
  return copy;
}

// A started program with its standard output and error on pipes.
class Child {
 public:
  // Starts `bin` with `args`; `sh_dbg` turns its console log on. The
  // environment is the test's own without the logging switches.
  Child(const std::string& bin, const std::vector<std::string>& args, bool sh_dbg = false) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      if (v.starts_with("QV_SH_DBG=") || v.starts_with("QV_LOG_LEVEL=") ||
          v.starts_with("QV_LOG_DBG="))
        continue;
      env.push_back(v);
    }
    if (sh_dbg) env.push_back("QV_SH_DBG=1");
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s{bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    fds_[0] = {out[0], POLLIN, 0};
    fds_[1] = {err[0], POLLIN, 0};
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn failed: " << rc;
      pid_ = -1;
      close_pipes();
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close_pipes();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads from both pipes until standard output holds at least `bytes`
  // bytes, both pipes are closed, or `ms` passed. True when enough came.
  bool read_until(size_t bytes, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (result_.out.size() < bytes && open_pipes() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pump(static_cast<int>(left.count()));
    }
    return result_.out.size() >= bytes;
  }

  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // Stops the program (SIGSTOP) and returns once the kernel shows it
  // stopped, so that nothing it still had in hand is answered afterwards.
  void pause() {
    if (pid_ <= 0) return;
    kill(pid_, SIGSTOP);
    const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(stat);
      std::string line;
      std::getline(in, line);
      const size_t paren = line.rfind(')');
      if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T') return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The process id while it runs (-1 once collected).
  pid_t pid() const { return pid_; }

  // Reads both pipes to their end and waits for the exit, at most `ms`
  // (then the program is killed, a failure is added and status stays -1).
  Result& finish(int ms = kTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (open_pipes() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "the program did not finish in time";
        kill(pid_, SIGKILL);
        break;
      }
      pump(static_cast<int>(left.count()));
    }
    close_pipes();
    if (pid_ > 0) {
      int ws = 0;
      waitpid(pid_, &ws, 0);
      result_.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      pid_ = -1;
    }
    return result_;
  }

  const Result& result() const { return result_; }

 private:
  int open_pipes() const { return (fds_[0].fd >= 0) + (fds_[1].fd >= 0); }

  void close_pipes() {
    for (pollfd& p : fds_) {
      if (p.fd >= 0) close(p.fd);
      p.fd = -1;
    }
  }

  void pump(int wait_ms) {
    if (poll(fds_, 2, wait_ms) < 0) return;
    std::string* sinks[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; ++i) {
      if (fds_[i].fd < 0 || fds_[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds_[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds_[i].fd);
        fds_[i].fd = -1;
      }
    }
  }

  pid_t pid_ = -1;
  pollfd fds_[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
  Result result_;
};

// Runs `bin` with `args` to its end (see Child).
inline Result run_bin(const std::string& bin, const std::vector<std::string>& args,
                      bool sh_dbg = false) {
  Child child(bin, args, sh_dbg);
  return child.finish();
}

inline Result run_zidi(const std::vector<std::string>& args, bool sh_dbg = false) {
  return run_bin(default_zidi().bin(), args, sh_dbg);
}

// The arguments as one text for test traces.
inline std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "]";
  return s;
}

}  // namespace e2e
