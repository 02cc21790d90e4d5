// The timer task record, shared by the timer and its heap. Tasks live in
// the timer's task pool (an lbuf); their names are copied into it.
#pragma once
#include <cstdint>

#include "libpal/utils/timer.h"

struct pl_timer_task {
  char* name;          // lbuf block of the timer's task pool
  pl_timer_func func;  // null once the creator let go
  void* arg;
  int64_t due;         // ms of os_clock_ms
  uint32_t flags;      // period | PL_TIMER_PERIODIC | PL_TIMER_KILLED | owner bits
};
