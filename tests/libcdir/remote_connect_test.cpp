// A remote side's client contexts against the in-test server: they log in
// and select the codec like the set-up context; none measures the round
// trip until one needs the block size, and the others then take that one's
// measurement instead of sending the no-op requests again, whether made one
// by one, started ahead on their own threads or made by a copy-crew
// helper; and a failed connect started ahead reports its error.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint.h"
#include "libcdir/endpoint_bfile.h"
#include "libcdir/endpoint_remote.h"
#include "libpal/basic/clock.h"
#include "libqvsd/test_server.h"

namespace {

class RemoteConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    vozo_cli_init();
    ctx_.err = &err_;
    ctx_.start_ms = os_clock_ms();
    srv_.start();
    ASSERT_EQ(url_init_and_get_info(&ctx_, &ctx_.src, srv_.url().c_str(), 5, &err_), 0) << errp_str(&err_);
  }

  // How often the server saw text command `code`.
  long count(int code) {
    std::lock_guard g(srv_.mu);
    return std::count(srv_.codes.begin(), srv_.codes.end(), code);
  }

  test_server srv_;
  errp err_;
  libcdir_ctx ctx_;
};

TEST_F(RemoteConnect, OneContextOfASideMeasuresForAll) {
  ASSERT_EQ(count(VOZO_CODE_SET_PACK), 1);
  std::vector<std::unique_ptr<vozo_cli>> got;
  got.push_back(endpoint_remote_take(&ctx_, &ctx_.src, &err_));  // the set-up context
  endpoint_remote_preconnect(&ctx_, &ctx_.src, 2);
  got.push_back(endpoint_remote_take(&ctx_, &ctx_.src, &err_));
  got.push_back(endpoint_remote_take(&ctx_, &ctx_.src, &err_));
  got.push_back(endpoint_remote_take(&ctx_, &ctx_.src, &err_));  // none left: made here
  for (const auto& c : got) ASSERT_NE(c, nullptr) << errp_str(&err_);
  EXPECT_TRUE(ctx_.src.pending.empty());
  // Each connect timed its codec exchange: the block size costs no request.
  for (const auto& c : got) EXPECT_GT(c->rtt_us, 0);
  // The first context asked picks the size for all, even one whose own
  // measurement (made slow here) would pick another.
  const int bs = vozo_cli_block_size(got[1].get());
  got[2]->rtt_us = 120000;
  for (const auto& c : got) EXPECT_EQ(vozo_cli_block_size(c.get()), bs);
  cdir_owned<vbfile> helper(vbfile_init_more(&ctx_, ctx_.src, &err_));
  ASSERT_NE(helper, nullptr) << errp_str(&err_);
  EXPECT_EQ(vozo_cli_block_size(helper->remote.get()), bs);
  // Four new connections, each of which selected its codec, and no no-op.
  EXPECT_EQ(count(VOZO_CODE_SET_PACK), 5);
  EXPECT_EQ(count(VOZO_CODE_NOOP), 0);
}

TEST_F(RemoteConnect, AFailedConnectStartedAheadReportsItsError) {
  (void)endpoint_remote_take(&ctx_, &ctx_.src, &err_);
  srv_.stop();
  endpoint_remote_preconnect(&ctx_, &ctx_.src, 1);
  errp e;
  EXPECT_EQ(endpoint_remote_take(&ctx_, &ctx_.src, &e), nullptr);
  EXPECT_NE(e.code, 0);
  EXPECT_STRNE(errp_str(&e), "");
}

}  // namespace
