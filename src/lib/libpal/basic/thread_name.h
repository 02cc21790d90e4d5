// Process-wide registry of thread names, keyed by the system thread id.
// Any thread may call these; the registry has its own mutex. Nothing here
// logs, because log lines show these names.
#pragma once
#include <string>

// A stable numeric id of the calling thread (the kernel thread id).
unsigned long os_thread_id();

// Registers the calling thread as "<name>_<4 hex digits of the time stamp>".
void os_thread_name_set(const char* name);

// Removes the calling thread's name (threads do this as they end).
void os_thread_name_del();

// "<registered name>_<id>", or "<id>" for an unregistered thread.
std::string os_thread_name_get();

// Forgets every name (logging calls this when it closes for good).
void os_thread_name_clear();
