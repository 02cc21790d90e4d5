// Named threads: name registration, stack size, waiting, cancelling, detaching.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "comm_test_log.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/thread_name.h"
#include "libpal/comm/pcond.h"
#include "libpal/comm/thread.h"

namespace {

// Starts named threads through os_thread_init2 and checks what they see from inside, how waits
// report them and how a stuck one is cancelled. probe_main records the thread's name and stack
// size, while wait_on_gate blocks on an event until a signal or a cancellation ends it. Joined
// threads report through the wait call, the detached one only through its gate. The fixture
// captures log calls during a test and unsets the stack variable afterwards, so the setting does
// not reach the next test.
class ThreadTest : public ::testing::Test {
 protected:
  comm_test_log log;
  void TearDown() override { unsetenv("QV_THREAD_STACK_SIZE"); }
};

// Asks for the attributes of the running thread, so it gives the size really in use. On failure it
// stays 0, which fails the lower bound in the test.
size_t own_stack_size() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

struct probe {
  std::string name_inside;
  size_t stack = 0;
};

void* probe_main(void* arg) {
  auto* p = static_cast<probe*>(arg);
  p->name_inside = os_thread_name_get();
  p->stack = own_stack_size();
  return arg;
}

TEST_F(ThreadTest, ThreadRunsUnderItsRegisteredNameAndGivesItsResult) {
  probe p;
  os_thread* t = os_thread_init2("worker", probe_main, &p, 0, 0);
  ASSERT_NE(t, nullptr);
  void* ret = nullptr;
  EXPECT_EQ(os_thread_wait(t, -1, &ret), 0);
  EXPECT_EQ(ret, &p);
  EXPECT_TRUE(os_thread_finished(t));
  // "<name>_<4 hex digits>_<thread id>"
  EXPECT_EQ(p.name_inside.rfind("worker_", 0), 0u) << p.name_inside;
  // "worker_" takes places 0 to 6 and the four digits 7 to 10, so the second underscore stands at
  // 11.
  EXPECT_EQ(p.name_inside[11], '_') << p.name_inside;
  EXPECT_EQ(p.name_inside.find_first_not_of("0123456789abcdef", 7), 11u) << p.name_inside;
  EXPECT_EQ(os_thread_wait(t, 0, nullptr), 0);  // already joined
  os_thread_free(t);
}

TEST_F(ThreadTest, StackSizeComesFromTheArgumentTheEnvironmentOrTheDefault) {
  const struct {
    size_t arg;
    const char* env;
    size_t expected;
  } cases[] = {
      {0, nullptr, 0x40000},
      {0, "0x100000", 0x100000},
      {0x200000, "0x100000", 0x200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) {
      setenv("QV_THREAD_STACK_SIZE", c.env, 1);
    } else {
      unsetenv("QV_THREAD_STACK_SIZE");
    }
    log.clear();
    if (c.arg == 0) {
      EXPECT_EQ(os_thread_default_stack_size(), c.expected);
    }
    probe p;
    os_thread* t = os_thread_init2("stack", probe_main, &p, c.arg, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(os_thread_wait_kill_exit(t, -1, nullptr), 0);
    EXPECT_GE(p.stack, c.expected);
    // The 0x10000 margin allows for a slightly larger stack yet still tells 0x40000, 0x100000 and
    // 0x200000 apart.
    EXPECT_LT(p.stack, c.expected + 0x10000);
    if (c.env && c.arg == 0) {
      // 0x100000 is 1048576. One line comes from the direct default query and one from the thread
      // start with size 0; the clear above removed those of earlier rows.
      EXPECT_EQ(log.count("QV_ENV_STACK_SIZE=1048576"), 2);
    }
  }
}

struct gate {
  pcond* ev = pcond_new();
  std::atomic<bool> unwound{false};
  ~gate() { pcond_free(ev); }
};

void* wait_on_gate(void* arg) {
  auto* g = static_cast<gate*>(arg);
  // The destructor runs on a normal return and also when cancellation unwinds the stack, so
  // unwound covers both ways out.
  struct on_unwind {
    gate* g;
    ~on_unwind() { g->unwound = true; }
  } guard{g};
  pcond_wait(g->ev, -1);
  return nullptr;
}

TEST_F(ThreadTest, WaitTimesOutWhileTheThreadRunsThenJoinsIt) {
  gate g;
  os_thread* t = os_thread_init2("gate", wait_on_gate, &g, 0, 0);
  ASSERT_NE(t, nullptr);
  int64_t start = os_clock_ms();
  EXPECT_EQ(os_thread_wait(t, 30, nullptr), -2);
  EXPECT_GE(os_clock_ms() - start, 29);
  EXPECT_FALSE(os_thread_finished(t));
  pcond_signal(g.ev);
  EXPECT_EQ(os_thread_wait_kill_exit(t, 5000, nullptr), 0);
  EXPECT_TRUE(g.unwound.load());
}

TEST_F(ThreadTest, WaitKillExitCancelsAThreadThatDoesNotEnd) {
  gate g;
  os_thread* t = os_thread_init2("stuck", wait_on_gate, &g, 0, 0);
  ASSERT_NE(t, nullptr);
  // Nobody signals the gate, so the 20 ms run out and -2 reports that the thread had to be
  // cancelled.
  EXPECT_EQ(os_thread_wait_kill_exit(t, 20, nullptr), -2);
  EXPECT_TRUE(g.unwound.load());  // cancelled, unwound and joined before the call returned
  // The event's mutex was released during the unwinding.
  EXPECT_EQ(pcond_signal(g.ev), 0);
  EXPECT_EQ(pcond_wait(g.ev, 0), 0);
}

TEST_F(ThreadTest, DetachedThreadFreesItsOwnRecord) {
  gate g;
  // The pointer is only compared with null, because a detached thread may free its record at any
  // moment.
  ASSERT_NE(os_thread_init2("detached", wait_on_gate, &g, 0, OS_THREAD_DETACHED), nullptr);
  pcond_signal(g.ev);
  int64_t start = os_clock_ms();
  while (!g.unwound.load() && os_clock_ms() - start < 5000) os_sleep_ms(1);
  EXPECT_TRUE(g.unwound.load());
  os_sleep_ms(20);  // let the thread finish freeing its record (checked by the leak sanitizer)
}

TEST(ThreadDeathTest, NameAndFunctionAreRequired) {
  EXPECT_DEATH(os_thread_init2(nullptr, probe_main, nullptr, 0, 0), "expr\\[name!=NULL\\]: assert failed");
  EXPECT_DEATH(os_thread_init2("x", nullptr, nullptr, 0, 0), "expr\\[func!=NULL\\]: assert failed");
}

}  // namespace
