// The lock-out rule with the clock in the test's hands.
#include "libqvsrv/srv_lockout.h"

#include <gtest/gtest.h>

namespace {

TEST(SrvLockout, FailuresWithinTheWindowLockForTheLockTime) {
  srv_lockout l(3, 60000, 5000);
  EXPECT_FALSE(l.fail("10.0.0.1", 1000));
  EXPECT_FALSE(l.fail("10.0.0.1", 2000));
  EXPECT_FALSE(l.locked("10.0.0.1", 2500));
  EXPECT_TRUE(l.fail("10.0.0.1", 3000));
  EXPECT_TRUE(l.locked("10.0.0.1", 3000));
  EXPECT_TRUE(l.locked("10.0.0.1", 7999));
  EXPECT_FALSE(l.locked("10.0.0.2", 3000));  // other addresses go on
  EXPECT_FALSE(l.locked("10.0.0.1", 8000));
  // After the lock the count starts again.
  EXPECT_FALSE(l.fail("10.0.0.1", 8001));
}

TEST(SrvLockout, OldFailuresLeaveTheWindow) {
  srv_lockout l(3, 1000, 5000);
  EXPECT_FALSE(l.fail("a", 0));
  EXPECT_FALSE(l.fail("a", 600));
  EXPECT_FALSE(l.fail("a", 1000));  // the first one has left the window
  EXPECT_FALSE(l.locked("a", 1000));
  EXPECT_TRUE(l.fail("a", 1100));
}

TEST(SrvLockout, SuccessForgetsFailures) {
  srv_lockout l(2, 60000, 5000);
  EXPECT_FALSE(l.fail("a", 0));
  l.success("a");
  EXPECT_FALSE(l.fail("a", 10));
  EXPECT_TRUE(l.fail("a", 20));
}

TEST(SrvLockout, ManyAddressesDoNotPushOutALock) {
  srv_lockout l(2, 1000, 100000);
  l.fail("locked", 0);
  ASSERT_TRUE(l.fail("locked", 1));
  for (int i = 0; i < 10000; ++i) l.fail("x" + std::to_string(i), 2000 + i);
  EXPECT_TRUE(l.locked("locked", 20000));
}

}  // namespace
