// Auto-reset event: kept signals, consumption, time-outs, cross-thread wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "comm_test_log.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/pcond.h"

namespace {

// Drives one pcond per test through signal, reset and wait, and checks the result codes: 0 for a
// consumed signal, -2 for an elapsed time-out and -1 for a null event. The struct owns the event,
// so its destructor frees it even when an ASSERT leaves the test early. Threaded tests join their
// waiters before that destructor runs.
struct event {
  pcond* ev = pcond_new();
  ~event() { pcond_free(ev); }
};

TEST(PcondTest, SignalIsKeptUntilOneWaitConsumesIt) {
  event e;
  ASSERT_NE(e.ev, nullptr);
  EXPECT_EQ(pcond_wait(e.ev, 0), -2);
  EXPECT_EQ(pcond_signal(e.ev), 0);
  EXPECT_EQ(pcond_signal(e.ev), 0);  // two signals, one flag
  EXPECT_EQ(pcond_wait(e.ev, 0), 0);
  EXPECT_EQ(pcond_wait(e.ev, 0), -2);
}

TEST(PcondTest, ResetClearsAKeptSignal) {
  event e;
  pcond_signal(e.ev);
  EXPECT_EQ(pcond_reset(e.ev), 0);
  EXPECT_EQ(pcond_wait(e.ev, 0), -2);
}

TEST(PcondTest, TimedWaitLastsAtLeastItsTimeOut) {
  event e;
  int64_t start = os_clock_ms();
  EXPECT_EQ(pcond_wait(e.ev, 50), -2);
  EXPECT_GE(os_clock_ms() - start, 49);
}

TEST(PcondTest, NullEventFails) {
  comm_test_log log;
  EXPECT_EQ(pcond_signal(nullptr), -1);
  EXPECT_EQ(pcond_reset(nullptr), -1);
  EXPECT_EQ(pcond_wait(nullptr, 0), -1);
}

TEST(PcondTest, SignalWakesAWaiterWithoutLimitOnAnotherThread) {
  event e;
  std::atomic<int> result{1};
  std::thread waiter([&] { result = pcond_wait(e.ev, -1); });
  os_sleep_ms(20);
  pcond_signal(e.ev);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(pcond_wait(e.ev, 0), -2);  // consumed by the waiter
}

TEST(PcondTest, OneSignalReleasesExactlyOneOfTwoWaiters) {
  event e;
  std::atomic<int> woken{0};
  std::atomic<int> timed_out{0};
  // The 500 ms limit outlasts the 50 ms sleep below, so both threads normally wait when the one
  // signal comes. The loser then times out, which lets both joins return.
  auto wait = [&] { (pcond_wait(e.ev, 500) == 0 ? woken : timed_out)++; };
  std::thread a(wait);
  std::thread b(wait);
  os_sleep_ms(50);
  pcond_signal(e.ev);
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(timed_out.load(), 1);
}

}  // namespace
