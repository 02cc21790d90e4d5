// Colour decision for console output (see term_colour.h).
#include "libpal/basic/term_colour.h"

#include <unistd.h>

#include <cstdlib>

bool term_colour_stderr() {
  const char* no_colour = getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  return isatty(STDERR_FILENO) == 1;
}
