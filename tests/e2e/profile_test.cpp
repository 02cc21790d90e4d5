// Client profiles hold passwords in the clear: zidi warns when the profile
// file can be read by group or others, and says nothing when it cannot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "e2e_util.h"

namespace {

using namespace e2e;

TEST(ZidiProfile, WarnsWhenTheProfileFileIsReadableByOthers) {
  ZidiCopy zidi("[log]\n");
  fs::path profile = zidi.dir() / "qv_client.ini";
  std::ofstream(profile) << "[session/srv]\nprot=qvp\nip=127.0.0.1\nuser=u\npwd=secret-word\n";
  setenv("QV_ENV_CONF_DIR", zidi.dir().c_str(), 1);

  chmod(profile.c_str(), 0644);
  Result exposed = run_bin(zidi.bin(), {"-v"});
  EXPECT_EQ(exposed.status, 0);
  EXPECT_NE(exposed.err.find("warning: " + profile.string() + " is readable by group or others"),
            std::string::npos)
      << exposed.err;
  EXPECT_EQ(exposed.err.find("secret-word"), std::string::npos);

  chmod(profile.c_str(), 0600);
  Result closed = run_bin(zidi.bin(), {"-v"});
  EXPECT_EQ(closed.err, "");
  EXPECT_EQ(closed.out, "1.0.7.0\n");
  unsetenv("QV_ENV_CONF_DIR");
}

}  // namespace
