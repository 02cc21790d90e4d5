// The one-time platform start and teardown of the process.
//
// pl_init: applies QV_LOG_LEVEL to the logging threshold, raises the limits
// for open files and file size, sets the file-creation mask to 022, seeds
// the C random generators, installs the signal handlers (which first consult
// the callback of the recorded app_info), ignores SIGPIPE, opens the three
// standard-stream files and starts the buffered streams. A second call does
// nothing. pl_exit flushes and ends the buffered streams and puts the
// default signal dispositions back.
//
// Main thread only, before other threads start / after they ended.
#pragma once

// Returns 0.
int pl_init();
void pl_exit();

// Raises the soft limit of `resource` (RLIMIT_*) to unlimited, or to the hard
// limit when the system refuses that. 0, or -1 when neither could be set.
int pl_raise_rlimit(int resource);
