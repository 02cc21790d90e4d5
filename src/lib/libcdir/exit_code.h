// Exit categories of a run: the mapping from verr codes to the categories
// that become the process exit status (the category negated), their names,
// and the status of a run whose engine could not be opened.
//
// Pure functions apart from the log line of an uncategorised code; any
// thread may call them.
#pragma once
#include <cstdint>
#include <string>

// Categories (negative; the exit status is the category negated).
enum : int32_t {
  LIBCDIR_ENO_GENERAL = -1,     // "general error"
  LIBCDIR_ENO_WARNINGS = -2,    // "completed with warnings"
  LIBCDIR_ENO_OPEN_DIR = -3,    // "open dir error"
  LIBCDIR_ENO_READONLY = -4,    // "disk readonly"
  LIBCDIR_ENO_DISK_FULL = -5,   // "disk full"
  LIBCDIR_ENO_IO = -6,          // "io error"
  LIBCDIR_ENO_USER_CANCEL = -7, // "user cancel"
  LIBCDIR_ENO_TIMEOUT = -8,     // "timeout error"
};

// The category of a verr code: -3 for access denied, file or path not found
// and sharing violation; -4 write protect; -5 disk full; -6 device not ready
// or missing; -8 time-out. Any other code (0 included) gives 0 after the log
// line "verr=%d [%s]".
int32_t libcdir_verr_2_eno(int32_t verr);

// The name of a category ("disk full", ...), or "unkown(%d)" for a value
// without a name.
std::string libcdir_eno_str(int32_t eno);

// The exit status after `libcdir_open` failed with `verr`: the category of the
// code negated, and 1 ("general error") when the code has no category, so
// that a failed run never ends with status 0.
int libcdir_open_fail_status(int32_t verr);
