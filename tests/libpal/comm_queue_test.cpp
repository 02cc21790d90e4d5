// FIFO queue: order, capacity, time-outs, clearing, and many producers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "comm_test_log.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/queue.h"

namespace {

// An item that can be queued with not_alloc_node: its first word is the link.
struct item {
  // Has to stay the first member, since a queue with not_alloc_node finds its link at the item's
  // own address. An item must therefore stay alive and in place while it is queued.
  void* link = nullptr;
  int producer = 0;
  int seq = 0;
};

struct queue_ptr {
  queue* q;
  explicit queue_ptr(const queue_param& p) : q(queue_create(p)) {}
  ~queue_ptr() { queue_close(q); }
};

// Runs each test twice, the bool parameter setting not_alloc_node, so both ways of linking items
// have to behave alike.
class QueueModes : public ::testing::TestWithParam<bool> {
 protected:
  // Capacity 0 sets no limit that these tests reach: ItemsComeOutInPushOrder holds up to 86 items
  // without one push being refused.
  queue_param param(uint32_t capacity = 0) {
    queue_param p;
    p.capacity = capacity;
    p.not_alloc_node = GetParam();
    return p;
  }
};

TEST_P(QueueModes, ItemsComeOutInPushOrder) {
  queue_ptr hq(param());
  ASSERT_NE(hq.q, nullptr);
  std::vector<item> items(100);
  int expected = 0;  // the next sequence number to come out
  for (int i = 0; i < 100; ++i) {
    items[i].seq = i;
    ASSERT_EQ(queue_push_wait(hq.q, &items[i], 0), 0);
    // Interleave pops so the consumer list and the producer list both hold items.
    if (i % 7 == 3) {
      ASSERT_EQ(static_cast<item*>(queue_pop_wait(hq.q, 0))->seq, expected++);
    }
  }
  // Pops happened at i = 3, 10, ..., 94, which is 14 times, so expected is 14 here and 86 items
  // are left.
  EXPECT_EQ(queue_size(hq.q), static_cast<uint32_t>(100 - expected));
  while (auto* it = static_cast<item*>(queue_pop_wait(hq.q, 0))) EXPECT_EQ(it->seq, expected++);
  EXPECT_EQ(expected, 100);
  EXPECT_TRUE(queue_empty(hq.q));
}

TEST_P(QueueModes, FullQueueRefusesAfterItsWait) {
  queue_ptr hq(param(2));
  item a, b, c;
  EXPECT_EQ(queue_push_wait(hq.q, &a, 0), 0);
  EXPECT_FALSE(queue_isfull(hq.q));
  EXPECT_EQ(queue_push_wait(hq.q, &b, 0), 0);
  EXPECT_TRUE(queue_isfull(hq.q));
  EXPECT_EQ(queue_push_wait(hq.q, &c, 0), -2);
  int64_t start = os_clock_ms();
  EXPECT_EQ(queue_push_wait(hq.q, &c, 30), -2);
  EXPECT_GE(os_clock_ms() - start, 29);
  EXPECT_EQ(queue_size(hq.q), 2u);
  EXPECT_EQ(queue_pop_wait(hq.q, 0), &a);
  // A refused push leaves c outside the queue, so the same item may be offered again once taking a
  // has freed one of the two places.
  EXPECT_EQ(queue_push_wait(hq.q, &c, 0), 0);
  EXPECT_EQ(queue_pop_wait(hq.q, 0), &b);
  EXPECT_EQ(queue_pop_wait(hq.q, 0), &c);
}

TEST_P(QueueModes, BlockedPushGoesOnWhenTheConsumerTakesAnItem) {
  queue_ptr hq(param(1));
  item a, b;
  ASSERT_EQ(queue_push_wait(hq.q, &a, 0), 0);
  // Starts at 1, which is neither the 0 of a finished push nor the -2 of a time-out, so an
  // unchanged value means the push has not returned.
  std::atomic<int> pushed{1};
  std::thread producer([&] { pushed = queue_push_wait(hq.q, &b, -1); });
  os_sleep_ms(30);
  EXPECT_EQ(pushed.load(), 1);  // still waiting
  // This pop makes the room the producer waits for. With its unlimited wait, the join below would
  // hang without it.
  EXPECT_EQ(queue_pop_wait(hq.q, 0), &a);
  producer.join();
  EXPECT_EQ(pushed.load(), 0);
  EXPECT_EQ(queue_pop_wait(hq.q, 0), &b);
}

TEST_P(QueueModes, PopWaitsForAnItemOrGivesNullAfterItsTimeOut) {
  queue_ptr hq(param());
  int64_t start = os_clock_ms();
  EXPECT_EQ(queue_pop_wait(hq.q, 30), nullptr);
  EXPECT_GE(os_clock_ms() - start, 29);
  item a;
  std::thread producer([&] {
    os_sleep_ms(30);
    queue_push_wait(hq.q, &a, 0);
  });
  EXPECT_EQ(queue_pop_wait(hq.q, -1), &a);
  producer.join();
}

TEST_P(QueueModes, ClearAndCloseHandEveryLeftItemToTheFreeProcedure) {
  std::vector<int> freed;
  queue_param p = param();
  p.user = &freed;
  p.free_proc = [](void* user, void* it) { static_cast<std::vector<int>*>(user)->push_back(static_cast<item*>(it)->seq); };
  queue* hq = queue_create(p);
  std::vector<item> items(6);
  for (int i = 0; i < 6; ++i) items[i].seq = i;
  for (int i = 0; i < 3; ++i) queue_push_wait(hq, &items[i], 0);
  ASSERT_EQ(queue_pop_wait(hq, 0), &items[0]);  // leaves items in the consumer list
  // Pushed after the pop, so the clear has to empty both lists and still keep the order: 1 and 2
  // first, then 3.
  queue_push_wait(hq, &items[3], 0);
  queue_clear(hq);
  // Item 0 is missing because a popped item belongs to the caller and no longer reaches the free
  // procedure.
  EXPECT_EQ(freed, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(queue_empty(hq));
  EXPECT_EQ(queue_pop_wait(hq, 0), nullptr);
  queue_push_wait(hq, &items[4], 0);
  queue_push_wait(hq, &items[5], 0);
  queue_close(hq);
  EXPECT_EQ(freed, (std::vector<int>{1, 2, 3, 4, 5}));
}

// Four producers push numbered items into a small queue while one consumer
// takes them: every item must arrive once, each producer's in its order.
TEST_P(QueueModes, ManyProducersOneConsumerLoseAndReorderNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  // 64 places against 80000 items make the producers run into a full queue again and again, so the
  // blocking path is exercised too.
  queue_ptr hq(param(64));
  std::vector<std::unique_ptr<item[]>> items;
  // Each array keeps its address while the outer vector grows, which matters because the queue
  // holds plain pointers to the items.
  for (int p = 0; p < kProducers; ++p) items.emplace_back(new item[kPerProducer]);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // p is captured by value because the loop changes it while the threads start; the rest is
    // shared by reference and outlives the joins.
    producers.emplace_back([&, p] {
      for (int s = 0; s < kPerProducer; ++s) {
        item* it = &items[p][s];
        it->producer = p;
        it->seq = s;
        ASSERT_EQ(queue_push_wait(hq.q, it, -1), 0);
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kPerProducer) {
    // The 5 second limit turns a lost item into a failed check instead of an endless wait.
    auto* it = static_cast<item*>(queue_pop_wait(hq.q, 5000));
    ASSERT_NE(it, nullptr) << "lost item after " << received;
    // Order is checked per producer only, as items of different producers may interleave in
    // whatever way the threads run.
    ASSERT_EQ(it->seq, next[it->producer]) << "producer " << it->producer;
    ++next[it->producer];
    ++received;
    EXPECT_LE(queue_size(hq.q), 64u);
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(queue_pop_wait(hq.q, 0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(NodeKinds, QueueModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OwnLinkWord" : "QueueNodes"; });

TEST(QueueDeathTest, NullQueueOrItemStopsTheProcess) {
  queue_param p;
  EXPECT_DEATH(queue_pop_wait(nullptr, 0), "expr\\[hq!=NULL\\]: assert failed");
  EXPECT_DEATH(
      {
        queue* hq = queue_create(p);
        queue_push_wait(hq, nullptr, 0);
      },
      "expr\\[node!=NULL\\]: assert failed");
}

}  // namespace
