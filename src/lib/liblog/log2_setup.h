// What the INI-driven logging set-up needs from the core: the self-trace
// switch and the choice of the context to configure. Not for other modules.
#pragma once
#include "liblog/log2.h"

// The self-trace switch: the library's own progress messages go to standard
// error only while it is on (QV_LOG_DBG or the "debug" key turn it on).
void log2_set_self_trace(bool on);
bool log2_self_trace();
// Writes a self-trace message to standard error when the switch is on.
void log2_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sets the mode the log file is opened with: "w" truncates, "a" appends.
// 0, or -1 for another mode (nothing changes).
int log2_file_mode_set(log2_ctx* ctx, const char* mode);

// The context an INI set-up configures: the default one (created now, or
// adopted when only created by first use), or a new separate context when
// the default has already been initialised. The caller owns a separate one.
log2_ctx* log2_ctx_for_init();
