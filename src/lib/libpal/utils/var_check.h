// Range check of a configured integer: a value outside [min, max] is
// replaced by the default, with a warning naming the key.
#pragma once

// `value` when min <= value <= max; otherwise `def`, after the warning
// "[%s]=%d < min=%d fix=%d" or "[%s]=%d > max=%d fix=%d" (tag "pal").
int var_int_check(const char* key, int value, int min, int max, int def);
