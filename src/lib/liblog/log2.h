// The leveled, tagged log call every module uses, and its control call.
//
// A line is emitted when the context's threshold is >= the line's level
// (smaller numbers are more severe). A "crit" line ends the process with
// status 1 after it is written, unless LOG2_F_NOEXIT is set. Any thread may
// log; one mutex per context serialises composition and output. A null
// context means the process-wide default, created on first use.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

struct log2_ctx;

enum : uint32_t {
  LOG2_CRIT = 2,
  LOG2_ERR = 3,
  LOG2_WARN = 4,
  LOG2_NOTI = 5,
  LOG2_INFO = 6,
  LOG2_DBG = 7,
  LOG2_VERB = 8,

  LOG2_F_ERRNO = 0x100,    // append the OS text of errno at entry
  LOG2_F_NOEXIT = 0x200,   // a crit line does not end the process
  LOG2_F_BSVNET = 0x400,   // also send the binary record to bsvlog
  LOG2_F_BSVONLY = 0x800,  // binary-record consumers only
};

// Prefix and output flags.
enum : uint32_t {
  LOG2_FLAG_TID = 0x01,
  LOG2_FLAG_TIME = 0x02,
  LOG2_FLAG_FUNC = 0x04,
  LOG2_FLAG_FILE = 0x08,
  LOG2_FLAG_FILE_SHORT = 0x10,
  LOG2_FLAG_COLOUR = 0x20,
  LOG2_FLAG_TIME_MS = 0x40,
  LOG2_FLAG_TID_NAME = 0x80,
};

// Result: the formatted length (-1 when formatting failed), 0 when dropped
// by the threshold or the re-entry guard, -1 when logging is closed.
int32_t log2_print(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
                   const char* func, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
int32_t log2_vprint(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
                    const char* func, const char* fmt, va_list ap);
int32_t log2_print_text(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
                        const char* func, const char* text);

// Control codes: 1 threshold, 2 flags, 3 threshold by name, 4 console
// threshold by name, 5 flag string, 6/7 output hooks, 8 read threshold,
// 20-24 file sink, 30 bsvlog, 31 syslog, 40/42/43 sink on/off.
// `value` is an integer or a pointer depending on the code.
int log2_ioctl(log2_ctx* ctx, int code, intptr_t value, int size);

// Sets threshold and console threshold from a short level name; -1 when
// the name is unknown (nothing changes).
int log2_set_level_name(log2_ctx* ctx, const char* name);
// Sets threshold and console threshold from a number.
int log2_set_level(log2_ctx* ctx, int level);
int log2_get_level(log2_ctx* ctx);
const char* log2_get_level_name(log2_ctx* ctx);

// Level tables: short names ("crit" .. "verb"), file prefixes ("CRIT" ..
// "VERB") and syslog names. Unknown levels give "unkown(%d)".
std::string log2_level_short_name(int level);
std::string log2_level_file_name(int level);
std::string log2_level_syslog_name(int level);
int log2_level_from_name(const char* name);  // -1 when unknown
const char* log2_level_names();              // "verb|dbg|info|noti|warn|err|crit"
// Flag string ("time|tid|func") to flag bits, as log2_ioctl code 5 applies it.
uint32_t log2_flags_from_string(const char* text);

// The tail of the last composed lines (at most 1024 bytes).
std::string log2_last_lines(log2_ctx* ctx);
// The open log file's path, or "" when none is open.
std::string log2_file_path(log2_ctx* ctx);

// Output hook: (level, tag, line, line length).
using log2_hook = void (*)(int level, const char* tag, const char* line, int len);
// Redirect callback: receives every call instead of the core.
using log2_redirect = void (*)(uint32_t level, const char* tag, const char* file, int line,
                               const char* func, int saved_errno, const char* fmt, va_list ap);
void log2_set_redirect(log2_ctx* ctx, log2_redirect cb);

// Creates a separate context with the defaults (the caller owns it and
// releases it with log2_exit).
log2_ctx* log2_ctx_new();
// Closes the sinks and frees the context; for the default context (null)
// logging is closed for good and later calls return -1.
void log2_exit(log2_ctx* ctx);

// Log through the default context with the caller's file, line and function.
#define LOG2(level, tag, ...) log2_print(nullptr, (level), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)
// The same through an explicit context.
#define LOG2_CTX(ctx, level, tag, ...) \
  log2_print((ctx), (level), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)

// A log line that the user must also see: logged as usual and said on
// standard error as "warning: TEXT" (or "error: TEXT" for err and worse),
// once per distinct text in a context's life, unless the console sink
// shows the line anyway (log2_say.cpp). For what a user must not miss,
// such as a connection whose server is not verified. Any thread.
int32_t log2_say(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line, const char* func,
                 const char* fmt, ...) __attribute__((format(printf, 7, 8)));
#define LOG2_SAY(level, tag, ...) log2_say(nullptr, (level), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)
