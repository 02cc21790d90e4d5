// Exit categories of verr codes, their names, and the status of a failed
// engine open.
#include "libcdir/exit_code.h"

#include <gtest/gtest.h>

#include <vector>

#include "libpal/err/verr.h"

namespace {

struct Case {
  int32_t verr;
  int32_t eno;
};

const std::vector<Case> kCases{
    {-38, -3},  {-102, -3}, {-103, -3}, {-114, -3}, {-113, -4}, {-152, -5}, {-252, -6},
    {-258, -6}, {-40, -8},  {0, 0},     {-1, 0},    {-12, 0},   {-250, 0},  {-37, 0},
    {-126, 0},  {-999, 0},  {5, 0},
};

TEST(VerrToEno, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.verr);
    EXPECT_EQ(libcdir_verr_2_eno(c.verr), c.eno);
  }
}

TEST(EnoName, EveryCategoryAndUnknownOnes) {
  const std::vector<std::pair<int32_t, const char*>> names{
      {-1, "general error"}, {-2, "completed with warnings"}, {-3, "open dir error"},
      {-4, "disk readonly"}, {-5, "disk full"},               {-6, "io error"},
      {-7, "user cancel"},   {-8, "timeout error"},           {0, "unkown(0)"},
      {-9, "unkown(-9)"},    {3, "unkown(3)"},
  };
  for (const auto& [eno, name] : names) {
    SCOPED_TRACE(eno);
    EXPECT_EQ(libcdir_eno_str(eno), name);
  }
}

// A failed open never ends the process with status 0: codes with a
// category give that category, every other code the general error.
TEST(OpenFailStatus, CategoryOrGeneralError) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.verr);
    int status = libcdir_open_fail_status(c.verr);
    EXPECT_EQ(status, c.eno != 0 ? -c.eno : 1);
    EXPECT_NE(status, 0);
  }
  EXPECT_EQ(libcdir_open_fail_status(VERR_GENERAL_FAILURE), 1);
  EXPECT_EQ(libcdir_open_fail_status(VERR_FILE_NOT_FOUND), 3);
}

}  // namespace
