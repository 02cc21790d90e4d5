// The verr code space (0 success, negative failures), its message table,
// the translations to and from errno, and the error context `errp` in which
// a failing operation leaves its code, message and source location.
#pragma once
#include <cstdint>
#include <string>

#include "libpal/basic/errno_text.h"

// Codes the program's own modules raise.
enum : int32_t {
  VERR_SUCCESS = 0,
  VERR_GENERAL_FAILURE = -1,
  VERR_INVALID_PARAMETER = -2,
  VERR_INVALID_HANDLE = -4,
  VERR_NO_MEMORY = -8,
  VERR_NOT_IMPLEMENTED = -12,
  VERR_CANCELLED = -14,
  VERR_NOT_SUPPORTED = -37,
  VERR_ACCESS_DENIED = -38,
  VERR_INTERRUPTED = -39,
  VERR_TIMEOUT = -40,
  VERR_BUFFER_OVERFLOW = -41,
  VERR_TRY_AGAIN = -52,
  VERR_PARSE_ERROR = -53,
  VERR_OUT_OF_RANGE = -54,
  VERR_CANCELLED_BY_USER = -70,
  VERR_NOT_FOUND = -78,
  VERR_INVALID_BASE64 = -87,
  VERR_AUTHENTICATION_FAILURE = -89,
  VERR_FILE_NOT_FOUND = -102,
  VERR_PATH_NOT_FOUND = -103,
  VERR_ALREADY_EXISTS = -105,
  VERR_EOF = -110,
  VERR_READ_ERROR = -111,
  VERR_WRITE_ERROR = -112,
  VERR_WRITE_PROTECT = -113,
  VERR_SHARING_VIOLATION = -114,
  VERR_FILENAME_TOO_LONG = -120,
  VERR_NOT_A_DIRECTORY = -126,
  VERR_IS_A_DIRECTORY = -127,
  VERR_DISK_FULL = -152,
  VERR_DEV_IO_ERROR = -250,
  VERR_DEV_NOT_READY = -252,
  VERR_DEV_NO_SUCH = -258,
  VERR_NET_CONN_RESET_NET = -452,
  VERR_NET_PROTOCOL_ERROR = -466,
};

// The message of a code; "Invalid error code" (and a debug log line) for a
// code the table lacks.
const char* verr2str(int32_t code);
// errno -> verr (-1 with a warning for an errno without a row).
int32_t os_verr_get(int eno);
// verr -> errno (EPERM with a warning for a code without a row; -1 gives
// EPERM silently).
int verr_2_posix(int32_t verr);
// errno := verr_2_posix(verr), for OS-boundary functions that return -1.
void os_set_errno_verr(int32_t verr);

// Error context. Owned by one module context or stack frame; no lock.
struct errp {
  const char* file = nullptr;  // static text, not owned
  const char* func = nullptr;  // static text, not owned
  int32_t line = 0;
  int32_t code = 0;
  std::string msg;  // at most 4095 characters; empty when the setter gave none
};

// Fills `e` (nothing when null). A null fmt empties msg.
void errp_set(errp* e, const char* file, int line, const char* func, int32_t code, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
// msg when not empty, else the table text of code.
const char* errp_str(const errp* e);
// Copies src into dst (nothing when they are the same record).
void errp_assign(errp* dst, const errp* src);

// Fill an errp with the caller's own location.
#define ERRP_SET(e, code, ...) errp_set((e), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)
// Fill an errp from the current errno: its verr code and OS text.
#define ERRP_SET_ERRNO(e) errp_set((e), __FILE__, __LINE__, __func__, os_verr_get(errno), "%s", os_last_errno_str())
