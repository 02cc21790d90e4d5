// Whether console output may carry colour escapes: only for a terminal, and
// never when the user set NO_COLOR. Scripts and log files that capture
// standard error get the same text without escape codes.
#pragma once

// True when standard error is a terminal and NO_COLOR is unset or empty.
bool term_colour_stderr();
