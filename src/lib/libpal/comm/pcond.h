// Auto-reset event with a time-out: a signalled flag guarded by a mutex and
// a condition variable. Signalling sets the flag and wakes one waiter; a
// successful wait consumes the flag. A signal given while nobody waits is
// kept until the next wait.
//
// Ownership: pcond_new gives an event the caller frees with pcond_free.
// Any thread may signal, reset or wait; the event must outlive all calls.
#pragma once
#include <cstdint>

struct pcond;

// A new, unsignalled event, or null when the mutex or condition could not
// be created.
pcond* pcond_new();
// Frees the event (null is ignored). Nobody may be waiting on it.
void pcond_free(pcond* ev);
// Sets the flag and wakes one waiter. 0, or -1 for a null event.
int pcond_signal(pcond* ev);
// Clears the flag. 0, or -1 for a null event.
int pcond_reset(pcond* ev);
// Waits until the flag is set (and clears it) for at most `ms` milliseconds
// (-1: no limit; 0: only looks at the flag). 0 when signalled, -2 on time-out,
// -1 on any other failure ("pthread_cond_timedwait error ret=%d" is logged).
int pcond_wait(pcond* ev, int64_t ms);
