// Tracked allocator and allocator handles.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm_test_log.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem_pool.h"

namespace {

// Runs the tracked allocator through allocation, iteration, callbacks, slab requests and
// concurrent use, then through the pool and slab handles built over it. The tests mostly judge it
// from outside, comparing lbuf_count with the list that live_blocks collects. lbuf_ptr owns one
// lbuf for the length of a test and ends it with lbuf_exit, so it must not be copied: two holders
// would exit the same lbuf. The handle tests reach the lbuf through the backend field and end it
// through the handle.
struct lbuf_ptr {
  lbuf* b;
  explicit lbuf_ptr(const lbuf_param& p = {}) : b(lbuf_init(p)) {}
  ~lbuf_ptr() { lbuf_exit(b); }
};

// Starts from null and passes each block back as the cursor for the next, so no block may be freed
// during the walk.
std::vector<void*> live_blocks(lbuf* b) {
  std::vector<void*> out;
  for (void* it = lbuf_iter_next(b, nullptr); it != nullptr; it = lbuf_iter_next(b, it)) out.push_back(it);
  return out;
}

TEST(LbufTest, TracksLiveBlocksInAllocationOrder) {
  lbuf_ptr lb;
  ASSERT_NE(lb.b, nullptr);
  void* a = lbuf_malloc(lb.b, 10);
  void* b = lbuf_malloc0(lb.b, 100);
  // A request for zero bytes still gives a block of its own, which is counted and listed like the
  // others.
  void* c = lbuf_malloc(lb.b, 0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(lbuf_count(lb.b), 3u);
  EXPECT_EQ(live_blocks(lb.b), (std::vector<void*>{a, b, c}));
  EXPECT_EQ(lbuf_block_size(b), 100u);
  for (void* p : {a, b, c}) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
  EXPECT_EQ(std::string(static_cast<char*>(b), 100), std::string(100, '\0'));
  // Takes the middle block first, so its two neighbours have to be joined, and then the two ends.
  lbuf_free(lb.b, b);
  EXPECT_EQ(live_blocks(lb.b), (std::vector<void*>{a, c}));
  lbuf_free(lb.b, a);
  lbuf_free(lb.b, c);
  EXPECT_EQ(lbuf_count(lb.b), 0u);
  EXPECT_EQ(lbuf_iter_next(lb.b, nullptr), nullptr);
}

TEST(LbufTest, CopiesAndFormatsTextsIntoBlocks) {
  lbuf_ptr lb;
  EXPECT_STREQ(lbuf_strdup(lb.b, "hello"), "hello");
  // A null text gives null and allocates nothing, which is why the count below is 2 and not 3.
  EXPECT_EQ(lbuf_strdup(lb.b, nullptr), nullptr);
  std::string long_text(5000, 'x');
  EXPECT_EQ(std::string(lbuf_printf(lb.b, "%s-%d", long_text.c_str(), 42)), long_text + "-42");
  EXPECT_EQ(lbuf_count(lb.b), 2u);
}

TEST(LbufTest, FreeAllReleasesEveryBlockAndKeepsTheLbufUsable) {
  std::vector<size_t> freed;
  lbuf_param p;
  p.user = &freed;
  p.on_free = [](void* user, void*, size_t size) { static_cast<std::vector<size_t>*>(user)->push_back(size); };
  lbuf_ptr lb(p);
  // The sizes 1 to 4 identify the blocks, so the recorded list shows that the oldest is freed
  // first.
  for (size_t i = 1; i <= 4; ++i) lbuf_malloc(lb.b, i);
  lbuf_free_all(lb.b);
  EXPECT_EQ(freed, (std::vector<size_t>{1, 2, 3, 4}));
  EXPECT_EQ(lbuf_count(lb.b), 0u);
  lbuf_malloc(lb.b, 7);
  EXPECT_EQ(lbuf_count(lb.b), 1u);
  // lbuf_exit frees it too (the procedure sees it).
  lbuf_exit(lb.b);
  // Keeps the destructor from passing the lbuf just ended to lbuf_exit again.
  lb.b = nullptr;
  EXPECT_EQ(freed.back(), 7u);
}

TEST(LbufTest, AllocProcedureSeesEveryBlockHandedOut) {
  int calls = 0;
  lbuf_param p;
  p.user = &calls;
  // Reads the whole block inside the procedure, so lbuf_malloc0 must have zeroed it before the
  // call.
  p.on_alloc = [](void* user, void* block, size_t size) {
    ++*static_cast<int*>(user);
    EXPECT_EQ(std::string(static_cast<char*>(block), size), std::string(size, '\0'));
  };
  lbuf_ptr lb(p);
  lbuf_malloc0(lb.b, 16);
  lbuf_malloc0(lb.b, 3);
  EXPECT_EQ(calls, 2);
}

TEST(LbufTest, SlabBlocksNeedAnItemSize) {
  comm_test_log log;
  lbuf_param p;
  p.item_size = 24;
  lbuf_ptr slab(p);
  void* a = lbuf_slab_malloc0(slab.b);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(lbuf_block_size(a), 24u);
  EXPECT_EQ(lbuf_block_size(lbuf_slab_malloc(slab.b)), 24u);
  lbuf_ptr plain;
  // Without an item size each slab call returns null and logs one line, hence two lines and no
  // block counted.
  EXPECT_EQ(lbuf_slab_malloc(plain.b), nullptr);
  EXPECT_EQ(lbuf_slab_malloc0(plain.b), nullptr);
  EXPECT_EQ(log.count("expr[B->item_size != 0]: chk_assert failed\n", "pal"), 2);
  EXPECT_EQ(lbuf_count(plain.b), 0u);
}

TEST(LbufTest, CallerLockedLbufWorksUnderTheCallersLock) {
  lbuf_param p;
  p.caller_locks = true;
  lbuf_ptr lb(p);
  // With caller_locks set, the calls up to the unlock run while this thread already holds the
  // lbuf's lock.
  lbuf_lock(lb.b);
  void* a = lbuf_malloc(lb.b, 8);
  lbuf_free(lb.b, a);
  void* b = lbuf_malloc(lb.b, 8);
  lbuf_unlock(lb.b);
  EXPECT_EQ(live_blocks(lb.b), (std::vector<void*>{b}));
}

TEST(LbufTest, ThreadsAllocatingAndFreingAtOnceKeepTheListWhole) {
  lbuf_ptr lb;
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<void*> mine;
      for (int i = 0; i < kRounds; ++i) {
        auto* p = static_cast<int*>(lbuf_malloc(lb.b, sizeof(int)));
        *p = t;
        mine.push_back(p);
        // Every second round frees the thread's oldest block, so 5000 rounds leave 2500 a thread
        // and 10000 in all. The threads' blocks mix in one list, so frees also unlink between
        // blocks of other threads.
        if (i % 2 == 1) {
          lbuf_free(lb.b, mine.front());
          mine.erase(mine.begin());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<void*> blocks = live_blocks(lb.b);
  EXPECT_EQ(blocks.size(), static_cast<size_t>(kThreads * kRounds / 2));
  EXPECT_EQ(lbuf_count(lb.b), blocks.size());
  std::vector<int> per_thread(kThreads, 0);
  // Each block holds its thread's number; at() throws if a damaged block holds one out of range.
  for (void* p : blocks) per_thread.at(*static_cast<int*>(p))++;
  for (int n : per_thread) EXPECT_EQ(n, kRounds / 2);
}

TEST(MemPoolTest, PoolHandleAllocatesFreesAndClears) {
  mem_pool_mgr* m = mem_pool_mgr_init(MEM_POOL_LBUF);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, MEM_POOL_LBUF);
  void* a = m->alloc(m, 40);
  void* b = m->alloc(m, 8);
  EXPECT_EQ(lbuf_block_size(a), 40u);
  EXPECT_EQ(lbuf_count(m->backend), 2u);
  m->free(m, a);
  EXPECT_EQ(live_blocks(m->backend), (std::vector<void*>{b}));
  m->clear(m);
  EXPECT_EQ(lbuf_count(m->backend), 0u);
  m->alloc(m, 1);
  mem_pool_mgr_exit(m);  // frees the block left (checked by the leak sanitizer)
}

TEST(MemPoolTest, SlabHandleGivesItemSizedBlocks) {
  mem_slab_mgr* m = mem_slab_mgr_init(MEM_POOL_LBUF, {}, 56);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->item_size, 56u);
  // The size argument has no effect here: 0 and 1000 both give blocks of 56 bytes.
  EXPECT_EQ(lbuf_block_size(m->alloc(m, 0)), 56u);
  EXPECT_EQ(lbuf_block_size(m->alloc(m, 1000)), 56u);
  m->destroy(m);
}

TEST(MemPoolDeathTest, UnknownKindStopsTheProcess) {
  // The call dies in a child process, so the test program goes on. The brackets are escaped
  // because the pattern is a regular expression.
  EXPECT_DEATH(mem_pool_mgr_init(1), "expr\\[0\\]: assert failed");
  EXPECT_DEATH(mem_slab_mgr_init(2, {}, 8), "");
}

}  // namespace
