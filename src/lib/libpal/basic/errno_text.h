// OS error texts. Pure functions: the logging core uses them, so nothing
// here may log.
#pragma once
#include <cstddef>

// Writes the system's text for `eno` into buf (len bytes), "ok" for 0, or
// "unkown os_errno=%u (0x%x)" when the system has no text. Returns buf.
char* os_errno_str(int eno, char* buf, size_t len);

// The text of the calling thread's current errno ("ok" when it is 0).
// Valid until the next call on the same thread.
const char* os_last_errno_str();
