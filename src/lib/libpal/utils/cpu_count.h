// The number of processors, for sizing worker pools. Any thread may call it.
#pragma once
#include <cstdint>

// Online processors, or configured processors when that is 0, at least 1.
// Computed on the first call and remembered.
uint32_t os_cpu_count();
