// The first INI set-up configures the process-wide default context; a later
// one gets a separate context and leaves the default alone. Kept in its own
// program because it depends on being the first set-up of the process.
#include <gtest/gtest.h>

#include "liblog/ini/log2_ini.h"
#include "liblog/log2.h"
#include "libpal/vfile/qvfile.h"

namespace {

int threshold(log2_ctx* ctx) {
  int32_t level = -1;
  EXPECT_EQ(log2_ioctl(ctx, 8, reinterpret_cast<intptr_t>(&level), sizeof level), 0);
  return level;
}

TEST(LogIniDefault, FirstSetUpIsTheDefaultLaterOnesAreSeparate) {
  qvfile_init();
  // The default context already exists from first use; it is adopted.
  EXPECT_EQ(threshold(nullptr), LOG2_DBG);
  log2_ctx* first = log2_init_ini_str("[log]\nlevel=warn\n", nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(threshold(nullptr), LOG2_WARN);
  EXPECT_EQ(threshold(first), LOG2_WARN);

  log2_ctx* second = log2_init_ini_str("[log]\nlevel=verb\n", nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(threshold(second), LOG2_VERB);
  EXPECT_EQ(threshold(nullptr), LOG2_WARN);
  log2_exit(second);
}

}  // namespace
