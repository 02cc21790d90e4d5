// Opening the engine: the checks made before any endpoint is touched, the
// error context left for the front end, and the signal callback.
#include <gtest/gtest.h>

#include <csignal>

#include "libcdir/libcdir.h"
#include "libcdir/stop_cb.h"

namespace {

libcdir_param run_param(const char* mode, const char* in, const char* out) {
  libcdir_param p;
  libcdir_param_init(&p);
  EXPECT_EQ(libcdir_set_param_mode(&p, mode), 0);
  p.i_url = in;
  if (out != nullptr) p.o_url = out;
  return p;
}

TEST(EngineOpen, SameSourceAndDestinationFailsWithGeneralError) {
  for (const char* mode : {"cp", "sync"}) {
    SCOPED_TRACE(mode);
    libcdir_param p = run_param(mode, "/a", "/a");
    EXPECT_EQ(libcdir_open(&p), nullptr);
    EXPECT_EQ(p.errp.code, -1);
    EXPECT_STREQ(errp_str(&p.errp), "The source url and destination url cannot be the same");
  }
}

TEST(EngineOpen, CopyWithoutDestinationFails) {
  libcdir_param p = run_param("cp", "/a", nullptr);
  EXPECT_EQ(libcdir_open(&p), nullptr);
  EXPECT_EQ(p.errp.code, -1);
}

TEST(EngineOpen, ValidRequestReportsNotImplemented) {
  for (const char* mode : {"cp", "sync", "ls", "statfs"}) {
    SCOPED_TRACE(mode);
    libcdir_param p = run_param(mode, "/a", "/b");
    ASSERT_EQ(libcdir_set_filter(&p, "*.log,-/tmp/"), 0);
    EXPECT_EQ(libcdir_open(&p), nullptr);
    EXPECT_EQ(p.errp.code, -12);
    EXPECT_STREQ(errp_str(&p.errp), "The request function is not implemented.");
    // Both sides are enumerated with the same patterns.
    EXPECT_EQ(p.o_enum.include, "*/*.log");
    EXPECT_EQ(p.o_enum.dir_exclude, "/tmp/*");
  }
}

TEST(EngineOpen, ListModeNeedsNoDestination) {
  libcdir_param p = run_param("ls", "/a", nullptr);
  EXPECT_EQ(libcdir_open(&p), nullptr);
  EXPECT_EQ(p.errp.code, -12);
}

TEST(StopCallback, HandlesTheStopSignalsOnly) {
  libcdir_sig_set_ctx(nullptr);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM}) EXPECT_EQ(libcdir_sig_cb(sig), 0);
  for (int sig : {SIGHUP, SIGSEGV, SIGUSR1, SIGABRT}) EXPECT_EQ(libcdir_sig_cb(sig), -1);
  EXPECT_EQ(libcdir_stop(nullptr), 0);
}

}  // namespace
