// A real vozo serving `root` anonymously, with a client context logged in
// to it: the fixture of the client tests that need the daemon's answers.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e/vozo_util.h"
#include "libqvsd/vozo_cli.h"

struct vozo_real {
  explicit vozo_real(const std::string& root) : v({"root=" + root, "anonymous=1"}) {
    errp e;
    cli = vozo_cli_connect(("qvp://127.0.0.1:" + std::to_string(v.port()) + "/").c_str(), &e);
    EXPECT_NE(cli, nullptr) << e.msg;
  }
  ~vozo_real() { vozo_cli_exit(std::move(cli)); }

  e2e::Vozo v;
  std::unique_ptr<vozo_cli> cli;
};
