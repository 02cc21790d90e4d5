// Processor count from sysconf, computed once.
#include "libpal/utils/cpu_count.h"

#include <unistd.h>

uint32_t os_cpu_count() {
  static const uint32_t count = [] {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? uint32_t(n) : 1u;
  }();
  return count;
}
