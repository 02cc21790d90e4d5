// The lock-out rule with the clock in the test's hands.
#include "libqvsrv/srv_lockout.h"

#include <gtest/gtest.h>

namespace {

using held = srv_lockout::held;

TEST(SrvLockout, FailuresWithinTheWindowLockForTheLockTime) {
  srv_lockout l(3, 60000, 5000);
  EXPECT_EQ(l.fail("127.0.0.1", "u1", 1000), held::none);
  EXPECT_EQ(l.fail("127.0.0.1", "u2", 2000), held::none);
  EXPECT_EQ(l.locked("127.0.0.1", "u3", 2500), held::none);
  EXPECT_EQ(l.fail("127.0.0.1", "u3", 3000), held::address);
  EXPECT_EQ(l.locked("127.0.0.1", "anyone", 3000), held::address);
  EXPECT_EQ(l.locked("127.0.0.1", "anyone", 7999), held::address);
  EXPECT_EQ(l.locked("127.0.0.2", "anyone", 3000), held::none);  // other addresses go on
  EXPECT_EQ(l.locked("127.0.0.1", "anyone", 8000), held::none);
  // After the lock the count starts again.
  EXPECT_EQ(l.fail("127.0.0.1", "u4", 8001), held::none);
}

TEST(SrvLockout, OldFailuresLeaveTheWindow) {
  srv_lockout l(3, 1000, 5000);
  EXPECT_EQ(l.fail("a", "x", 0), held::none);
  EXPECT_EQ(l.fail("a", "y", 600), held::none);
  EXPECT_EQ(l.fail("a", "z", 1000), held::none);  // the first one has left the window
  EXPECT_EQ(l.locked("a", "w", 1000), held::none);
  EXPECT_EQ(l.fail("a", "w", 1100), held::address);
}

TEST(SrvLockout, OneUserGuessedFromManyAddressesIsLocked) {
  srv_lockout l(3, 60000, 5000);
  EXPECT_EQ(l.fail("127.0.0.1", "bob", 0), held::none);
  EXPECT_EQ(l.fail("127.0.0.2", "bob", 1), held::none);
  EXPECT_EQ(l.fail("127.0.0.3", "bob", 2), held::user);
  EXPECT_EQ(l.locked("127.0.0.9", "bob", 3), held::user);
  EXPECT_EQ(l.locked("127.0.0.9", "alice", 3), held::none);
  EXPECT_EQ(l.locked("127.0.0.9", "bob", 5002), held::none);
}

TEST(SrvLockout, ASuccessForgetsOnlyItsOwnUser) {
  srv_lockout l(3, 60000, 5000);
  // An attacker holding alice's password guesses bob's between her logins.
  EXPECT_EQ(l.fail("127.0.0.1", "bob", 0), held::none);
  EXPECT_EQ(l.fail("127.0.0.1", "bob", 1), held::none);
  l.success("alice");
  EXPECT_EQ(l.fail("127.0.0.1", "bob", 2), held::address);
  EXPECT_EQ(l.locked("127.0.0.2", "bob", 3), held::user);
  // A user's own success clears its count, but not the address's.
  srv_lockout m(2, 60000, 5000);
  EXPECT_EQ(m.fail("a", "carol", 0), held::none);
  m.success("carol");
  EXPECT_EQ(m.fail("b", "carol", 10), held::none);
  EXPECT_EQ(m.fail("a", "dave", 20), held::address);
}

TEST(SrvLockout, ManyAddressesDoNotPushOutALock) {
  srv_lockout l(2, 1000, 100000);
  l.fail("locked", "u", 0);
  ASSERT_EQ(l.fail("locked", "v", 1), held::address);
  for (int i = 0; i < 10000; ++i) l.fail("x" + std::to_string(i), "n" + std::to_string(i), 2000 + i);
  EXPECT_EQ(l.locked("locked", "w", 20000), held::address);
}

}  // namespace
