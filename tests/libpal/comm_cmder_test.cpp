// Command queue thread: readiness, order, capacity, idling, timer, reinit, exit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm_test_log.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/thread_name.h"
#include "libpal/comm/cmder.h"
#include "libpal/comm/pcond.h"

namespace {

// The owner's state, reached by the procedures through ctx->user.
struct owner {
  std::mutex mu;
  std::vector<std::string> texts;  // payloads handled, in order
  std::vector<int> ids;
  std::vector<std::string> thread_names;
  std::atomic<int> init_calls{0};
  std::atomic<int> exit_calls{0};
  std::atomic<int> handled{0};
  std::atomic<int> released{0};
  std::atomic<int> in_proc{0};
  std::atomic<bool> overlap{false};
  std::atomic<bool> stop_in_init{false};
  std::atomic<int> reinit_on_id{-1};
  std::vector<int64_t> timer_elapsed;
  pcond* gate = pcond_new();   // a message with id 99 waits here
  pcond* never = pcond_new();  // a message with id 98 waits here for ever
  ~owner() {
    pcond_free(gate);
    pcond_free(never);
  }

  static owner& of(cmder_ctx* ctx) { return *static_cast<owner*>(ctx->user); }
};

void init_proc(cmder_ctx* ctx) {
  owner& o = owner::of(ctx);
  o.init_calls++;
  if (o.stop_in_init) ctx->stop = 1;
}

void exit_proc(cmder_ctx* ctx) { owner::of(ctx).exit_calls++; }

void msg_proc(int32_t id, const void* payload, uint32_t size, cmder_ctx* ctx, void* extra) {
  owner& o = owner::of(ctx);
  if (o.in_proc.fetch_add(1) != 0) o.overlap = true;
  EXPECT_EQ(ctx->extra, extra);
  if (id == 99) pcond_wait(o.gate, -1);
  if (id == 98) pcond_wait(o.never, -1);  // never ends on its own
  {
    std::lock_guard g(o.mu);
    o.ids.push_back(id);
    o.texts.emplace_back(payload ? std::string(static_cast<const char*>(payload), size) : "");
    o.thread_names.push_back(os_thread_name_get());
  }
  if (id == o.reinit_on_id) ctx->reinit = 1;
  o.in_proc--;
  o.handled++;
}

void release_proc(void* user, void* extra) {
  static_cast<owner*>(user)->released++;
  if (extra != nullptr) static_cast<std::atomic<int>*>(extra)->fetch_add(1);
}

void timer_proc(cmder_ctx* ctx, cmder*, uint32_t interval, int64_t elapsed) {
  owner& o = owner::of(ctx);
  EXPECT_EQ(interval, 50u);
  std::lock_guard g(o.mu);
  o.timer_elapsed.push_back(elapsed);
}

class CmderTest : public ::testing::Test {
 protected:
  comm_test_log log;
  owner o;
  cmder* c = nullptr;

  cmder_param param() {
    cmder_param p;
    p.user = &o;
    p.name = "testcmder";
    p.init_proc = init_proc;
    p.exit_proc = exit_proc;
    p.msg_proc = msg_proc;
    p.release_proc = release_proc;
    return p;
  }
  void start(const cmder_param& p) {
    c = cmder_init(p);
    ASSERT_NE(c, nullptr);
  }
  void TearDown() override { cmder_exit(c); }
};

TEST_F(CmderTest, MessagesFromOneThreadAreHandledInPostingOrderOnTheNamedThread) {
  start(param());
  EXPECT_EQ(cmder_post_text(c, 1, "first", nullptr, 0), 0);
  EXPECT_EQ(cmder_post_text(c, 2, "second", nullptr, 0), 0);
  EXPECT_EQ(cmder_post_text(c, 3, nullptr, nullptr, 0), 0);
  ASSERT_EQ(cmder_wait_idle(c, 5000), 0);
  EXPECT_EQ(cmder_status(c), CMDER_READY_STATUS);
  EXPECT_EQ(o.ids, (std::vector<int>{1, 2, 3}));
  // Texts travel with their terminating NUL; a null text has no payload.
  EXPECT_EQ(o.texts, (std::vector<std::string>{std::string("first", 6), std::string("second", 7), ""}));
  for (const auto& name : o.thread_names) EXPECT_EQ(name.rfind("testcmder_", 0), 0u) << name;
  EXPECT_EQ(o.init_calls.load(), 1);
  cmder_exit(c);
  c = nullptr;
  EXPECT_EQ(o.exit_calls.load(), 1);
  EXPECT_EQ(o.released.load(), 3);
}

// Four producers post numbered messages at once: every message must be
// handled once, one at a time, each producer's in posting order.
TEST_F(CmderTest, ManyProducersLoseAndReorderNothing) {
  cmder_param p = param();
  p.capacity = 16;
  start(p);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  std::atomic<int> extras{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([&, t] {
      for (int s = 0; s < kPerProducer; ++s) {
        std::string text = std::to_string(t) + ":" + std::to_string(s);
        ASSERT_EQ(cmder_post_msg(c, t, text.data(), static_cast<uint32_t>(text.size()), &extras, -1), 0);
      }
    });
  }
  for (auto& th : producers) th.join();
  ASSERT_EQ(cmder_wait_idle(c, 30000), 0);
  EXPECT_EQ(cmder_pending(c), 0);
  EXPECT_FALSE(o.overlap.load());
  ASSERT_EQ(o.texts.size(), static_cast<size_t>(kProducers * kPerProducer));
  std::vector<int> next(kProducers, 0);
  for (const auto& text : o.texts) {
    int t = std::stoi(text.substr(0, text.find(':')));
    int s = std::stoi(text.substr(text.find(':') + 1));
    ASSERT_EQ(s, next[t]) << "producer " << t;
    ++next[t];
  }
  EXPECT_EQ(extras.load(), kProducers * kPerProducer);
}

TEST_F(CmderTest, PayloadIsCopiedAtPostingTime) {
  start(param());
  char buf[] = "original";
  ASSERT_EQ(cmder_post_msg(c, 99, buf, sizeof buf, nullptr, 0), 0);  // waits at the gate
  memcpy(buf, "changed!", sizeof buf);
  pcond_signal(o.gate);
  ASSERT_EQ(cmder_wait_idle(c, 5000), 0);
  EXPECT_EQ(o.texts.at(0), std::string("original", sizeof buf));
}

TEST_F(CmderTest, FullQueueRefusesAPostWithoutWaiting) {
  cmder_param p = param();
  p.capacity = 1;
  start(p);
  ASSERT_EQ(cmder_post_text(c, 99, "busy", nullptr, 0), 0);  // taken by the thread, blocks
  while (o.in_proc.load() == 0) os_sleep_ms(1);
  ASSERT_EQ(cmder_post_text(c, 2, "queued", nullptr, 0), 0);  // fills the queue
  EXPECT_EQ(cmder_post_text(c, 3, "refused", nullptr, 0), -2);
  EXPECT_EQ(cmder_post_text(c, 3, "refused", nullptr, 20), -2);
  EXPECT_EQ(cmder_pending(c), 2);
  pcond_signal(o.gate);
  ASSERT_EQ(cmder_wait_idle(c, 5000), 0);
  EXPECT_EQ(o.ids, (std::vector<int>{99, 2}));
}

TEST_F(CmderTest, WaitIdleGivesZeroOnlyAfterEveryMessageWasHandled) {
  start(param());
  std::atomic<int> extra{0};
  ASSERT_EQ(cmder_post_text(c, 99, "slow", &extra, 0), 0);
  ASSERT_EQ(cmder_post_text(c, 5, "after", &extra, 0), 0);
  EXPECT_EQ(cmder_wait_idle(c, 30), -1);
  EXPECT_EQ(o.handled.load(), 0);
  std::thread opener([&] {
    os_sleep_ms(30);
    pcond_signal(o.gate);
  });
  EXPECT_EQ(cmder_wait_idle(c, 5000), 0);
  EXPECT_EQ(o.handled.load(), 2);
  EXPECT_EQ(extra.load(), 2);  // released before the message counted as handled
  opener.join();
}

TEST_F(CmderTest, InitProcThatSetsStopMakesEveryPostFail) {
  o.stop_in_init = true;
  start(param());
  int64_t start_ms = os_clock_ms();
  EXPECT_EQ(cmder_post_text(c, 1, "x", nullptr, 0), -3);
  // A thread that stopped will never be ready: the post does not wait the
  // full readiness second for it.
  EXPECT_LT(os_clock_ms() - start_ms, 900);
  EXPECT_EQ(cmder_status(c), CMDER_STOP_STATUS);
  EXPECT_EQ(log.count("status=2 status!=CMDER_READY_STATUS error!\n"), 1);
  EXPECT_EQ(log.level_of("status!=CMDER_READY_STATUS"), LOG2_ERR);
  EXPECT_EQ(o.exit_calls.load(), 0);
  EXPECT_EQ(o.handled.load(), 0);
}

TEST_F(CmderTest, TimerProcRunsOnceReadyAndThenAtMostOncePerInterval) {
  cmder_param p = param();
  p.timer_proc = timer_proc;
  p.timer_interval_ms = 50;
  start(p);
  int64_t begin = os_clock_ms();
  for (;;) {
    {
      std::lock_guard g(o.mu);
      if (o.timer_elapsed.size() >= 4) break;
    }
    ASSERT_LT(os_clock_ms() - begin, 10000) << "timer_proc does not run";
    os_sleep_ms(10);
  }
  // Messages do not make the timer run early.
  for (int i = 0; i < 20; ++i) cmder_post_text(c, i, "m", nullptr, 0);
  ASSERT_EQ(cmder_wait_idle(c, 5000), 0);
  cmder_exit(c);
  c = nullptr;
  for (size_t i = 1; i < o.timer_elapsed.size(); ++i) EXPECT_GE(o.timer_elapsed[i], 50) << i;
}

TEST_F(CmderTest, DefaultTimerIntervalIsOneSecond) {
  start(param());
  EXPECT_EQ(log.count("timer_interval_ms=1000\n"), 1);
}

TEST_F(CmderTest, ReinitRunsInitProcAgainAndTheThreadGoesOn) {
  o.reinit_on_id = 7;
  start(param());
  ASSERT_EQ(cmder_post_text(c, 7, "reinit", nullptr, 0), 0);
  ASSERT_EQ(cmder_post_text(c, 8, "later", nullptr, 0), 0);
  ASSERT_EQ(cmder_wait_idle(c, 5000), 0);
  EXPECT_EQ(o.init_calls.load(), 2);
  EXPECT_EQ(log.count("call init_proc\n"), 1);
  EXPECT_EQ(o.ids, (std::vector<int>{7, 8}));
  EXPECT_EQ(cmder_status(c), CMDER_READY_STATUS);
}

TEST_F(CmderTest, ReinitWithoutInitProcEndsTheThread) {
  o.reinit_on_id = 7;
  cmder_param p = param();
  p.init_proc = nullptr;
  start(p);
  ASSERT_EQ(cmder_post_text(c, 7, "reinit", nullptr, 0), 0);
  ASSERT_EQ(cmder_wait_idle(c, 5000), 0);
  int64_t begin = os_clock_ms();
  while (cmder_status(c) != CMDER_STOP_STATUS && os_clock_ms() - begin < 5000) os_sleep_ms(1);
  EXPECT_EQ(cmder_status(c), CMDER_STOP_STATUS);
  EXPECT_EQ(log.count("need_reinit but ctx->init_proc=NULL\n"), 1);
  EXPECT_EQ(o.exit_calls.load(), 1);
}

TEST_F(CmderTest, MessageWithoutMsgProcIsLoggedAndReleased) {
  cmder_param p = param();
  p.msg_proc = nullptr;
  start(p);
  ASSERT_EQ(cmder_post_text(c, 42, "x", nullptr, 0), 0);
  ASSERT_EQ(cmder_wait_idle(c, 5000), 0);
  EXPECT_EQ(log.count("get cmd=[42] msg_proc=NULL\n"), 1);
  EXPECT_EQ(o.released.load(), 1);
}

// A stop request is not lost when messages are queued: the thread ends
// after the message in hand, and the rest are only released.
TEST_F(CmderTest, ExitWithQueuedMessagesHandlesNoMoreAndReleasesTheRest) {
  start(param());
  std::atomic<int> extras{0};
  ASSERT_EQ(cmder_post_text(c, 99, "in hand", &extras, 0), 0);
  while (o.in_proc.load() == 0) os_sleep_ms(1);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(cmder_post_text(c, i, "queued", &extras, 0), 0);
  std::thread opener([&] {
    os_sleep_ms(50);
    pcond_signal(o.gate);
  });
  cmder_exit(c);
  c = nullptr;
  opener.join();
  EXPECT_EQ(o.handled.load(), 1);
  EXPECT_EQ(extras.load(), 6);
  EXPECT_EQ(o.exit_calls.load(), 1);
  EXPECT_EQ(log.count("os_thread_wait_kill_exit"), 0);
}

TEST_F(CmderTest, ExitCancelsAThreadStuckInAMessageAfterTwoSeconds) {
  start(param());
  std::atomic<int> extras{0};
  ASSERT_EQ(cmder_post_text(c, 98, "stuck", &extras, 0), 0);
  ASSERT_EQ(cmder_post_text(c, 1, "queued", &extras, 0), 0);
  while (o.in_proc.load() == 0) os_sleep_ms(1);
  int64_t begin = os_clock_ms();
  cmder_exit(c);
  c = nullptr;
  EXPECT_GE(os_clock_ms() - begin, 1990);
  EXPECT_EQ(log.count("os_thread_wait_kill_exit ret=-2\n"), 1);
  EXPECT_EQ(o.handled.load(), 0);
  EXPECT_EQ(extras.load(), 1);  // only the queued message's extra pointer
}

}  // namespace
