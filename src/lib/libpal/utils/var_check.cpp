// var_int_check: the one place configured integers are range-checked.
#include "libpal/utils/var_check.h"

#include "liblog/log2.h"

// Keeps an integer setting within inclusive bounds, not by clamping to the nearer one but by
// returning def, itself not checked.
int var_int_check(const char* key, int value, int min, int max, int def) {
  if (value < min) {
    LOG2(LOG2_WARN, "pal", "[%s]=%d < min=%d fix=%d", key, value, min, def);
    return def;
  }
  if (value > max) {
    LOG2(LOG2_WARN, "pal", "[%s]=%d > max=%d fix=%d", key, value, max, def);
    return def;
  }
  return value;
}
