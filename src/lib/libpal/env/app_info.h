// The identity of the running program (name, version, date, description,
// configuration file name) and its signal callback, recorded once at the
// very start of main and read by the platform layer: the signal handlers
// consult the callback, crash reports name the version.
//
// app_set_info runs on the main thread before any other thread exists;
// app_get_info may be called from any thread and from a signal handler.
#pragma once
#include <cstdint>

// Signal callback: 0 when it handled the signal (the handler returns), -1
// to let the platform's own handling go on. Runs inside the signal handler.
using app_sig_cb = int (*)(int sig);

struct app_info {
  const char* name = "";            // program name, e.g. "zidi"
  const char* version = "";         // version text, e.g. "1.0.7.0"
  uint32_t version_num = 0;         // packed version, one byte per part, most significant first
  const char* date = "";            // version date "YYYY-MM-DD"
  const char* description = "";     // one-line description
  const char* notice = "";          // the maker's notice line
  const char* conf_name = "";       // configuration file name beside the executable
  app_sig_cb sig_cb = nullptr;      // consulted first by the signal handlers
};

// Records the identity. The texts must be static (they are not copied).
void app_set_info(const app_info& info);
// The recorded identity (all empty before app_set_info).
const app_info& app_get_info();
