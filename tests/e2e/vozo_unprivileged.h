// A vozo that does not run as root, for the tests of what such a daemon
// may and may not do.
#pragma once
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_remote.h"

namespace e2e {

// A vozo running as uid and gid 65534 (no privilege to give entries away
// or to ignore modes), serving `root`, which belongs to it.
class UnprivilegedVozo {
 public:
  UnprivilegedVozo(const std::string& root, const std::string& users)
      : child_("/usr/bin/setpriv",
               {"--reuid=65534", "--regid=65534", "--clear-groups", VOZO_BIN, "listen=127.0.0.1", "port=0",
                "root=" + root, "users=" + users, "login_delay_ms=0"},
               true) {
    const std::string prefix = "vozo listening on ";
    while (child_.result().out.find('\n') == std::string::npos) {
      if (!child_.read_until(child_.result().out.size() + 1, kTimeoutMs)) break;
    }
    const std::string& out = child_.result().out;
    const size_t at = out.find(prefix);
    const size_t colon = out.rfind(':', out.find('\n'));
    if (at == std::string::npos || colon == std::string::npos) {
      ADD_FAILURE() << "no listening line; stdout [" << out << "] stderr [" << child_.result().err << "]";
      return;
    }
    port_ = std::stoi(out.substr(colon + 1));
  }
  std::string url(const std::string& path) const {
    return "qvp://" + std::string(kUser) + ":" + kPass + "@127.0.0.1:" + std::to_string(port_) + path;
  }
  Result& stop() {
    child_.signal(SIGTERM);
    return child_.finish();
  }

 private:
  Child child_;
  int port_ = -1;
};

}  // namespace e2e
