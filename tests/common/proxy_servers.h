// Test helper: real proxy servers on 127.0.0.1, each in its own process
// group, with a configuration written into a temporary directory.
//
// - tinyproxy (HTTP CONNECT), optionally with Basic authentication.
// - danted (SOCKS4 and SOCKS5), with no authentication or with the SOCKS5
//   username method. Dante checks that method against the system's account
//   database, so it runs in a private mount namespace (unshare) in which a
//   passwd and a shadow file written by the test are bind-mounted over
//   /etc/passwd and /etc/shadow: the account exists only for that danted,
//   and nothing on the machine changes. Needs root (the tests run as root).
//
// A server is stopped (its whole process group) when the object goes away.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/temp_dir.h"
#include "common/test_io.h"

extern char** environ;

namespace proxy_test {

inline constexpr const char* kTinyproxyBin = "/usr/bin/tinyproxy";
inline constexpr const char* kDantedBin = "/usr/sbin/danted";
// The account danted's username method accepts (inside its namespace only).
inline constexpr const char* kSocksUser = "zidiproxy";

using loopback::free_port;

// True once something accepts connections on 127.0.0.1:port.
inline bool port_open(int port) {
  int fd = loopback::connect_tcp(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A random password of letters and digits.
inline std::string random_password() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 16; ++i) s += kChars[rd() % (sizeof kChars - 1)];
  return s;
}

// One proxy process group; its output goes to `log` in the temp dir.
class ProxyProcess {
 public:
  ProxyProcess() = default;
  ~ProxyProcess() { stop(); }
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  int port() const { return port_; }
  bool ok() const { return ok_; }
  const temp_dir& dir() const { return dir_; }
  // What the server wrote to its standard output and error.
  std::string log() const {
    std::string s;
    if (FILE* f = fopen(dir_.file("log").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      fclose(f);
    }
    return s;
  }

 protected:
  // Starts argv in a new process group and waits up to 5 s for the port.
  void start(const std::vector<std::string>& args) {
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, dir_.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    if (posix_spawn(&pid_, argv[0], &fa, &at, argv.data(), environ) != 0) {
      pid_ = -1;
      fprintf(stderr, "cannot start %s\n", argv[0]);
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (port_open(port_)) {
        ok_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);  // children that outlived the parent
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void write_file(const std::string& name, const std::string& text, mode_t mode = 0600) {
    dir_.write(name, text, mode);
  }

  temp_dir dir_;
  int port_ = free_port();
  pid_t pid_ = -1;
  bool ok_ = false;
};

// tinyproxy for HTTP CONNECT; with a user, Basic authentication is required.
class Tinyproxy : public ProxyProcess {
 public:
  explicit Tinyproxy(const std::string& user = "", const std::string& pass = "") {
    std::string conf = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Info\nMaxClients 50\n";
    if (!user.empty()) conf += "BasicAuth " + user + " " + pass + "\n";
    write_file("tinyproxy.conf", conf);
    start({kTinyproxyBin, "-d", "-c", dir_.file("tinyproxy.conf")});
  }
};

// danted for SOCKS4 and SOCKS5. With `auth` the SOCKS5 username method is
// required and kSocksUser with password() is the one account it accepts.
class Danted : public ProxyProcess {
 public:
  explicit Danted(bool auth) : pass_(random_password()) {
    std::string conf = "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
                       "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " +
                       (auth ? "username" : "none") +
                       "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                       "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                       "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    write_file("danted.conf", conf);
    if (!auth) {
      start({kDantedBin, "-f", dir_.file("danted.conf"), "-p", dir_.file("danted.pid")});
      return;
    }
    write_file("passwd", std::string("root:x:0:0:root:/root:/bin/sh\n"
                                     "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n") +
                             kSocksUser + ":x:65533:65534::/nonexistent:/usr/sbin/nologin\n",
               0644);
    write_file("shadow", std::string(kSocksUser) + ":" + crypt_sha512(pass_) + ":19000:0:99999:7:::\n");
    start({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
           "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && exec \"$3\" -f \"$4\" -p \"$5\"",
           "sh", dir_.file("passwd"), dir_.file("shadow"), kDantedBin, dir_.file("danted.conf"),
           dir_.file("danted.pid")});
  }
  const std::string& password() const { return pass_; }

 private:
  // The shadow form of `pass` (openssl's SHA-512 crypt).
  static std::string crypt_sha512(const std::string& pass) {
    std::string out = test_io::run_command("/usr/bin/openssl passwd -6 '" + pass + "'").first;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string pass_;
};

}  // namespace proxy_test
