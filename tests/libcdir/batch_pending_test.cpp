// Outstanding batches on a destination's real local batch handle: several
// may be outstanding at once, the oldest is collected when one too many is
// deferred or when their text would pass the bound on bytes, each collection takes exactly its own batch's results, and the
// work waiting behind a batch runs right after that batch, in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../e2e/e2e_tree.h"
#include "batch_test_util.h"
#include "libcdir/cdir_batch_pending.h"
#include "librdir/mfile.h"
#include "librdir/mfile_fmt.h"

namespace {

using namespace batchtest;

TEST(BatchPending, OutstandingBatchesAreCollectedOldestFirst) {
  e2e::TempDir tmp;
  const fs::path src = fs::path(tmp.path()) / "src";
  const fs::path dst = fs::path(tmp.path()) / "dst";
  fs::create_directories(src);
  fs::create_directories(dst);
  RunOpts o;
  o.direction = CDIR_DIR_L2R;
  o.max_read_timeout = 5000;
  BatchRun run(src.string(), dst.string(), o);
  libcdir_ctx& ctx = run.ctx();
  vmfile* h = ctx.dst.mfile.get();
  std::vector<std::string> events;

  // A batch making `n` directories, deferred; its collection counts its
  // codes and must see exactly `n`.
  auto defer_dirs = [&](const std::string& label, int n, size_t bytes = 0) {
    std::string text;
    os_stat_attr attr;
    attr.type = OS_TYPE_DIR;
    attr.mode = S_IFDIR | 0755;
    for (int i = 0; i < n; ++i) {
      std::string line;
      ASSERT_EQ(libmfile_dir_sprintf(&line, label + std::to_string(i), attr), 0);
      text += line + "\n";
    }
    size_t sent = 0;
    ASSERT_EQ(cdir_batch_send(&ctx, h, MFILE_CREATE_DIR_LIST, dst.string(), text, &sent), 0);
    ASSERT_EQ(sent, static_cast<size_t>(n));
    auto p = cdir_batch_pending_new(h, label, bytes != 0 ? bytes : text.size());
    auto got = std::make_shared<int>(0);
    p->take = [&events, label, n, got](const char* data, size_t len) {
      for (size_t i = 0; i < len; ++i) *got += data[i] == '\t' ? 1 : 0;
      if (*got < n) return false;
      events.push_back("took " + label + " " + std::to_string(*got));
      return true;
    };
    ASSERT_EQ(cdir_batch_defer(&ctx, std::move(p)), 0);
    cdir_batch_after(&ctx, [&events, label] { events.push_back("after " + label); });
  };

  defer_dirs("a", 3);
  defer_dirs("b", 5);
  for (size_t k = 2; k < kBatchesOutstanding; ++k) defer_dirs("m" + std::to_string(k) + "_", 1);
  EXPECT_TRUE(events.empty());  // as many as may be outstanding
  EXPECT_TRUE(cdir_batch_pending_on(&ctx, h));
  defer_dirs("c", 2);  // one too many: the oldest is collected
  EXPECT_EQ(events, (std::vector<std::string>{"took a 3", "after a"}));
  // Text past the bound on bytes: the oldest go until it fits.
  defer_dirs("d", 1, kBatchBytesOutstanding - 1);
  EXPECT_GT(events.size(), 2u);
  EXPECT_EQ(events[2], "took b 5");
  EXPECT_EQ(cdir_batch_drain(&ctx), 0);
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
            (std::vector<std::string>{"took c 2", "after c", "took d 1", "after d"}));
  EXPECT_EQ(events.size(), 2 * (kBatchesOutstanding + 2));
  EXPECT_FALSE(cdir_batch_pending_on(&ctx, h));
  for (const char* d : {"a2", "b4", "c1", "d0"}) EXPECT_TRUE(fs::is_directory(dst / d)) << d;
}

}  // namespace
