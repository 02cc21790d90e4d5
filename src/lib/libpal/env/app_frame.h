// The application frame: everything a program does once at start-up before
// its own work (platform start, main thread name, start-time and pid
// environment variables, the command-line text), and the matching teardown.
//
// Main thread only. Record the identity (app_set_info) first.
#pragma once
#include <string>

// Starts the frame. Sets the environment variables "proc_start_time" (local
// time "YYYYMMDDhhmmss") and "pid", which log file name patterns may use.
// Returns 0.
int app_opt_init(int argc, char** argv);
// Ends the frame: the platform teardown.
void app_opt_exit();

// For a program that holds passwords: no core dump of it is written, and
// other users' debuggers cannot attach (PR_SET_DUMPABLE 0). 0 or -1.
int app_forbid_core_dumps();

// The command line as one text: every argument, in double quotes when it
// contains a blank, each followed by one blank; at most 4095 characters.
// Empty before app_opt_init.
const std::string& app_get_cmdline();

// The same text built from `argv` (argc entries).
std::string app_build_cmdline(int argc, char** argv);
