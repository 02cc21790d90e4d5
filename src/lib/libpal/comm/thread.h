// Named threads with a stack size and a join time-out. Every thread started
// here registers its name in the thread-name registry (libpal/basic/
// thread_name.h) before it runs its function and removes it afterwards, so
// that log lines show which thread wrote them.
//
// Ownership: os_thread_init2 gives a record the caller releases with
// os_thread_wait_kill_exit or os_thread_free. A record created with
// OS_THREAD_DETACHED belongs to the thread itself, which frees it when it
// ends: the returned pointer only reports success and must not be used.
//
// Threads: a record is used by one owner thread at a time; never wait for
// the calling thread itself.
#pragma once
#include <cstddef>
#include <cstdint>

struct os_thread;

using os_thread_func = void* (*)(void* arg);

// Option bits of os_thread_init2.
enum : uint32_t {
  OS_THREAD_DETACHED = 0x1,  // nobody waits for the thread
};

// Default stack size when neither the argument nor QV_THREAD_STACK_SIZE set one.
inline constexpr size_t OS_THREAD_STACK_SIZE_DEFAULT = 0x40000;

// Starts `func(arg)` on a new thread named `name` (both required: a null
// stops the process with "name!=NULL" / "func!=NULL"). The stack size is
// `stack_size` when not 0, else the environment variable
// QV_THREAD_STACK_SIZE when set, else 256 KiB. The record, or null when the
// thread could not be created ("pthread_create name:%s error: " is logged).
os_thread* os_thread_init2(const char* name, os_thread_func func, void* arg, size_t stack_size,
                           uint32_t options);

// Waits up to `ms` (-1 no limit) for the thread to finish, then joins it.
// 0 once joined (again 0 on later calls), -2 on time-out, -1 when joining
// failed. `ret_out` (may be null) receives func's return value.
int os_thread_wait(os_thread* thread, int64_t ms, void** ret_out);

// Waits like os_thread_wait; when that fails the thread is cancelled (at its
// next cancellation point) and given up to one more second to unwind. Frees
// the record in every case. 0 when the thread ended by itself; otherwise the
// failed wait's code (-2 or -1) once the cancelled thread has ended, or -3
// when it still runs (it is then detached and keeps running: whatever it
// uses must not be freed).
int os_thread_wait_kill_exit(os_thread* thread, int64_t ms, void** ret_out);

// Frees the record without waiting (null is ignored); a thread still running
// is detached and ends on its own.
void os_thread_free(os_thread* thread);

// True once the thread has finished its function (set by the thread itself).
bool os_thread_finished(os_thread* thread);

// The stack size os_thread_init2 uses for a `stack_size` of 0.
size_t os_thread_default_stack_size();
