// A daemon that refuses the further sessions of the copy helpers (at its
// limit of sessions per address): the helpers stay idle and the command
// thread copies their files, so the run still completes without a failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_remote.h"

namespace {

using namespace e2e;

TEST(CrewSessions, FilesOfRefusedHelpersAreCopiedAllTheSame) {
  TempDir dir;
  const std::string src = dir.path() + "/src";
  const std::string served = dir.path() + "/served";
  fs::create_directories(src);
  fs::create_directories(served);
  // Streamed files (over the batch limit), handed to the copy helpers.
  for (int i = 0; i < 8; ++i) write_file(src + "/big" + std::to_string(i), pattern((2u << 20) + 1000u * i, i));
  write_file(dir.path() + "/users", std::string("[") + kUser + "]\npasswd=" + kPass + "\n");
  chmod((dir.path() + "/users").c_str(), 0600);
  // Enough sessions for the run's own handles, none for the helpers'.
  Vozo vozo({"root=" + served, "users=" + dir.path() + "/users", "port=0", "login_delay_ms=0", "max_clients_per_ip=4"});
  const std::string url = "qvp://" + std::string(kUser) + ":" + kPass + "@127.0.0.1:" + std::to_string(vozo.port());
  for (const char* mode : {"cp", "sync"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(served + "/out");
    Result r = zidi({"mode=" + std::string(mode), "if=" + src, "of=" + url + "/out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rsync_diff(src, served + "/out", {"-c"}), "");
  }
}

}  // namespace
