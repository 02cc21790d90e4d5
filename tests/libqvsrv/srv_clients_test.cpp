// The daemon's client table: a client is a user from one address, so the
// sessions of one run count once against max_clients; another user, or the
// same user from another address, is a client of its own.
#include "libqvsrv/srv_clients.h"

#include <gtest/gtest.h>

namespace {

TEST(SrvClients, SessionsOfOneClientCountOnce) {
  srv_clients t(1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(t.join("alice", "127.0.0.1"));
  EXPECT_EQ(t.count(), 1u);
  EXPECT_FALSE(t.join("bob", "127.0.0.1"));    // another user
  EXPECT_FALSE(t.join("alice", "127.0.0.2"));  // the same user elsewhere
  for (int i = 0; i < 4; ++i) t.leave("alice", "127.0.0.1");
  EXPECT_FALSE(t.join("bob", "127.0.0.1")) << "alice still has a session";
  t.leave("alice", "127.0.0.1");
  EXPECT_EQ(t.count(), 0u);
  EXPECT_TRUE(t.join("bob", "127.0.0.1"));
}

TEST(SrvClients, ARefusedJoinCountsNothing) {
  srv_clients t(2);
  EXPECT_TRUE(t.join("a", "h"));
  EXPECT_TRUE(t.join("b", "h"));
  EXPECT_FALSE(t.join("c", "h"));
  EXPECT_EQ(t.count(), 2u);
  t.leave("c", "h");  // never joined: nothing to forget
  EXPECT_EQ(t.count(), 2u);
  t.leave("a", "h");
  EXPECT_TRUE(t.join("c", "h"));
}

}  // namespace
