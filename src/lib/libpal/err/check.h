// The two assertion forms. PL_ASSERT is for programming errors (null
// handles, impossible states): it logs and stops the process. PL_CHK_ASSERT
// is for arguments a caller may get wrong: it logs, logs the stack, and
// makes the calling function return `ret`.
#pragma once
#include <cstdlib>

#include "liblog/log2.h"

void pl_log_stack(const char* tag);

#define PL_ASSERT(expr)                                        \
  do {                                                         \
    if (!(expr)) {                                             \
      LOG2(LOG2_ERR, "pal", "expr[%s]: assert failed\n", #expr); \
      abort();                                                 \
    }                                                          \
  } while (0)

#define PL_CHK_ASSERT(expr, ret)                                   \
  do {                                                             \
    if (!(expr)) {                                                 \
      LOG2(LOG2_ERR, "pal", "expr[%s]: chk_assert failed\n", #expr); \
      pl_log_stack("pal");                                         \
      return ret;                                                  \
    }                                                              \
  } while (0)
