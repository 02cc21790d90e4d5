// Logging set-up from the "log" section (or "log_<name>") of an INI file or
// INI text: level, flags, syslog, bsvlog and log file settings.
//
// Threads: call from the main thread at start-up, before workers log.
#pragma once
#include "liblog/log2.h"

// Configures a logging context from INI. `type` is "ini_file" (`conf` is a
// file path) or "ini_str" (`conf` is INI text); `name` null selects the
// section "log", else "log_<name>". The context is the default one when it
// has not been initialised yet, otherwise a new separate context that the
// caller owns (release with log2_exit). A configuration that cannot be
// loaded leaves the context at its defaults.
log2_ctx* log2_init_imp(const char* type, const char* conf, const char* name);
// log2_init_imp("ini_file", file, name).
log2_ctx* log2_init_ini_file(const char* file, const char* name);
// log2_init_imp("ini_str", text, name).
log2_ctx* log2_init_ini_str(const char* text, const char* name);
